# Loopback port helpers shared by the benchmark scripts; sourced, and the
# caller defines log().

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Polls until a TCP port on loopback accepts connections. With a process id
# and its name, gives up as soon as that process has ended too.
wait_port() {
  local port=$1 pid=${2:-} what=${3:-} deadline=$((SECONDS + 60))
  until python3 -c "import socket,sys; s=socket.socket(); s.settimeout(0.5); sys.exit(s.connect_ex(('127.0.0.1',$port)))" 2>/dev/null; do
    if [[ -n $pid ]]; then
      if ! kill -0 "$pid" 2>/dev/null || ((SECONDS >= deadline)); then
        log "$what did not start"
        return 1
      fi
      sleep 0.1
    else
      ((SECONDS < deadline)) || { log "port $port never opened"; return 1; }
      sleep 0.2
    fi
  done
}
