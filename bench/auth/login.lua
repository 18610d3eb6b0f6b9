-- wrk script: POST the benchmark customer's sign-in (address and password from the environment).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = string.format('{"email":"%s","password":"%s"}', os.getenv("TM_BENCH_EMAIL"), os.getenv("TM_BENCH_PASSWORD"))
