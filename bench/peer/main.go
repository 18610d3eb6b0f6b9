// Peer server of bench/server/run.sh: the same work as trellan-manager's GET /health and OPTIONS,
// written with net/http and database/sql, so that both can be measured on the same cores.
//
// Per request: the three CORS headers; OPTIONS (any path) answers 200 "OK"; GET /health runs the
// default-language SELECT through a prepared statement, reads the row into a record and answers
// the small health document; one request-log line goes to standard output.
//
// Settings (environment, the server's names and defaults): SERVER_HOST, SERVER_PORT, DB_HOST,
// DB_PORT, DB_USER, DB_PASSWORD, DB_NAME, MaxIdleConns, MaxOpenConns, ConnMaxLifetime, APP_NAME,
// APP_VERSION.
//
// Build without any download:
//
//	GO111MODULE=off GOPATH=/usr/share/gocode go build -o PEER_BINARY ./bench/peer
package main

import (
	"database/sql"
	"encoding/json"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"strconv"
	"time"

	"github.com/go-sql-driver/mysql"
)

// The default-language lookup, as the server's language middleware sends it.
const defaultLanguageSQL = "SELECT `id`, `created_at`, `updated_at`, `deleted_at`, `name`, `iso_code`, `lang_code`, " +
	"`date_format`, `date_format_short`, `rtl`, `is_default`, `active`, `flag` FROM `kelmo_language` " +
	"WHERE `is_default` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1"

const (
	connectTimeout    = 5 * time.Second
	dbIOTimeout       = 60 * time.Second
	readHeaderTimeout = 30 * time.Second
	idleTimeout       = 120 * time.Second
)

type language struct {
	ID              uint64
	CreatedAt       time.Time
	UpdatedAt       sql.NullTime
	DeletedAt       sql.NullTime
	Name            string
	ISOCode         string
	LangCode        string
	DateFormat      string
	DateFormatShort string
	RTL             bool
	IsDefault       bool
	Active          bool
	Flag            string
}

type health struct {
	App     string `json:"app"`
	Status  string `json:"status"`
	Version string `json:"version"`
}

func env(name, fallback string) string {
	if v, ok := os.LookupEnv(name); ok {
		return v
	}
	return fallback
}

func envInt(name string, fallback int) int {
	v, ok := os.LookupEnv(name)
	if !ok {
		return fallback
	}
	n, err := strconv.Atoi(v)
	if err != nil {
		log.Fatalf("%s must be a whole number, not %q", name, v)
	}
	return n
}

func envDuration(name string, fallback time.Duration) time.Duration {
	v, ok := os.LookupEnv(name)
	if !ok {
		return fallback
	}
	d, err := time.ParseDuration(v)
	if err != nil {
		log.Fatalf("%s must be a duration such as 30m, not %q", name, v)
	}
	return d
}

// The server's latency column: ns below a microsecond, else µs, ms or s with three decimals.
func formatLatency(d time.Duration) string {
	switch {
	case d < time.Microsecond:
		return fmt.Sprintf("%dns", d.Nanoseconds())
	case d < time.Millisecond:
		return fmt.Sprintf("%.3fµs", float64(d.Nanoseconds())/1e3)
	case d < time.Second:
		return fmt.Sprintf("%.3fms", float64(d.Nanoseconds())/1e6)
	default:
		return fmt.Sprintf("%.3fs", d.Seconds())
	}
}

type peer struct {
	stmt   *sql.Stmt
	answer health
}

func (p *peer) defaultLanguage() (language, error) {
	var l language
	err := p.stmt.QueryRow(int64(1)).Scan(&l.ID, &l.CreatedAt, &l.UpdatedAt, &l.DeletedAt, &l.Name, &l.ISOCode,
		&l.LangCode, &l.DateFormat, &l.DateFormatShort, &l.RTL, &l.IsDefault, &l.Active, &l.Flag)
	return l, err
}

func (p *peer) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	start := time.Now()
	status, errText := p.serve(w, r)
	ip, _, err := net.SplitHostPort(r.RemoteAddr)
	if err != nil {
		ip = r.RemoteAddr
	}
	line := fmt.Sprintf("%s | %3d | %12s | %15s | %-7s | %s | %s\n", start.Format("15:04:05"), status,
		formatLatency(time.Since(start)), ip, r.Method, r.URL.Path, errText)
	os.Stdout.WriteString(line)
}

func (p *peer) serve(w http.ResponseWriter, r *http.Request) (int, string) {
	h := w.Header()
	h.Set("Access-Control-Allow-Origin", "*")
	h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS")
	h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization")
	if r.Method == http.MethodOptions {
		h.Set("Content-Type", "text/plain; charset=utf-8")
		w.WriteHeader(http.StatusOK)
		w.Write([]byte("OK"))
		return http.StatusOK, ""
	}
	if r.Method != http.MethodGet || r.URL.Path != "/health" {
		return sendJSON(w, http.StatusNotFound, map[string]string{"error": "Not Found"}), "Not Found"
	}
	// The language is chosen for every request; a failed lookup leaves it unset and the request
	// goes on, as in the server's middleware.
	errText := ""
	if _, err := p.defaultLanguage(); err != nil {
		errText = err.Error()
	}
	return sendJSON(w, http.StatusOK, p.answer), errText
}

func sendJSON(w http.ResponseWriter, status int, v any) int {
	body, err := json.Marshal(v)
	if err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return http.StatusInternalServerError
	}
	w.Header().Set("Content-Type", "application/json; charset=utf-8")
	w.WriteHeader(status)
	w.Write(body)
	return status
}

func main() {
	log.SetFlags(log.LstdFlags)
	cfg := mysql.NewConfig()
	cfg.User = env("DB_USER", "")
	cfg.Passwd = env("DB_PASSWORD", "")
	cfg.Net = "tcp"
	cfg.Addr = net.JoinHostPort(env("DB_HOST", "localhost"), strconv.Itoa(envInt("DB_PORT", 0)))
	cfg.DBName = env("DB_NAME", "")
	cfg.Params = map[string]string{"charset": "utf8mb4"}
	cfg.ParseTime = true
	cfg.Loc = time.Local
	cfg.Timeout = connectTimeout
	cfg.ReadTimeout = dbIOTimeout
	cfg.WriteTimeout = dbIOTimeout

	db, err := sql.Open("mysql", cfg.FormatDSN())
	if err != nil {
		log.Fatalf("database: %v", err)
	}
	db.SetMaxIdleConns(envInt("MaxIdleConns", 10))
	db.SetMaxOpenConns(envInt("MaxOpenConns", 100))
	db.SetConnMaxLifetime(envDuration("ConnMaxLifetime", time.Hour))
	if err := db.Ping(); err != nil {
		log.Fatalf("database: %v", err)
	}
	stmt, err := db.Prepare(defaultLanguageSQL)
	if err != nil {
		log.Fatalf("prepare: %v", err)
	}
	p := &peer{stmt: stmt, answer: health{App: env("APP_NAME", "Trellan Manager"), Status: "ok",
		Version: env("APP_VERSION", "1.0.0")}}
	if _, err := p.defaultLanguage(); err != nil {
		log.Fatalf("default language: %v", err)
	}

	addr := net.JoinHostPort(env("SERVER_HOST", "0.0.0.0"), strconv.Itoa(envInt("SERVER_PORT", 3000)))
	srv := &http.Server{Addr: addr, Handler: p, ReadHeaderTimeout: readHeaderTimeout, IdleTimeout: idleTimeout}
	log.Printf("Starting peer on %s", addr)
	if err := srv.ListenAndServe(); err != nil && err != http.ErrServerClosed {
		log.Fatalf("serve: %v", err)
	}
}
