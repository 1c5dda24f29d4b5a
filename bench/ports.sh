# Loopback port helpers shared by the benchmark scripts; sourced, and the
# caller defines log().

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Polls until a TCP port on loopback accepts connections.
wait_port() {
  local port=$1 deadline=$((SECONDS + 60))
  until python3 -c "import socket,sys; s=socket.socket(); s.settimeout(0.5); sys.exit(s.connect_ex(('127.0.0.1',$port)))" 2>/dev/null; do
    ((SECONDS < deadline)) || { log "port $port never opened"; return 1; }
    sleep 0.2
  done
}
