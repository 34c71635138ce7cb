# Shell functions for running OLA's olad beside Tessara inside a network namespace of our own;
# sourced by tests/app/ola_receive_test.sh and bench/olad_compare.sh. Run only inside a private
# network namespace, as root.

# A veth pair tx0 (10.231.0.1) -> rx0 (10.231.0.2), both ends this host's: rx0 takes datagrams
# from an address of its own.
olad_rig_veth_pair() {
  ip link set lo up
  ip link add tx0 type veth peer name rx0
  ip addr add 10.231.0.1/24 dev tx0
  ip addr add 10.231.0.2/24 dev rx0
  ip link set tx0 up
  ip link set rx0 up
  for key in net.ipv4.conf.all.rp_filter net.ipv4.conf.rx0.rp_filter net.ipv4.conf.tx0.rp_filter; do
    sysctl -qw "$key=0"
  done
  sysctl -qw net.ipv4.conf.rx0.accept_local=1
}

# olad's configuration in DIR: the E1.31 plugin alone, on rx0's address, previews ignored, and
# the plugin's further settings (one "key = value" a line) from the other arguments.
olad_rig_config() {
  local dir=$1
  shift
  local plugin
  for plugin in artnet dummy espnet ftdidmx gpio karate kinet milinst opendmx openpixelcontrol \
    osc pathport renard sandnet shownet spi stageprofi uartdmx usbdmx usbserial; do
    echo "enabled = false" >"$dir/ola-$plugin.conf"
  done
  printf 'enabled = true\nip = 10.231.0.2\nignore_preview = true\n' >"$dir/ola-e131.conf"
  local line
  for line in "$@"; do
    echo "$line" >>"$dir/ola-e131.conf"
  done
}

# Waits up to 10 s for a running olad's E1.31 device and prints its number; prints olad's LOG
# and fails when it does not come.
olad_rig_device() {
  local log=$1 device=""
  for _ in $(seq 100); do
    device=$(ola_dev_info 2>/dev/null | sed -n 's/^Device \([0-9]*\): E1.31.*/\1/p' | head -1)
    [[ -n "$device" ]] && break
    sleep 0.1
  done
  if [[ -z "$device" ]]; then
    echo "olad did not bring up its E1.31 device" >&2
    cat "$log" >&2
    return 1
  fi
  echo "$device"
}
