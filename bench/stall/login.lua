-- wrk script of bench/stall/run.sh: the benchmark customer's sign-in (address and password from the
-- environment), with the RESULT line of bench/server/wrk.lua (its path in TM_BENCH_WRK_LUA).
dofile(os.getenv("TM_BENCH_WRK_LUA"))
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = string.format('{"email":"%s","password":"%s"}', os.getenv("TM_BENCH_EMAIL"), os.getenv("TM_BENCH_PASSWORD"))
