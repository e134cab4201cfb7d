#!/usr/bin/env bash
# CI step: a one-node Slurm cluster on this machine renders a small manifest as a job array through
# submit.sh, and every file it writes must equal, byte for byte, what one `pryn-render --batch` of
# the same manifest writes. Installs slurm-wlm and munge (apt-get, as root), runs munged, slurmctld
# and slurmd from a scratch folder, and stops them again whatever happens.
#
#   scripts/slurm/ci-cluster.sh [BUILD_DIR]      (default: build/default, already built)
set -euo pipefail
cd "$(dirname "$0")/../.."
repo="$(pwd)"
build="$(realpath "${1:-build/default}")"
bin="$build/hostapp/render"
[ -x "$bin/pryn-render" ] && [ -x "$bin/pryn-scenegen" ] || { echo "ci-cluster: build $build first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "ci-cluster: run as root (it installs packages and starts daemons)" >&2; exit 1; }

# ---- Packages. The services they ship are not started: this script runs its own.
need=()
for p in slurm-wlm munge; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && made_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  [ "$made_policy" = 1 ] && rm -f /usr/sbin/policy-rc.d
fi

# ---- A scratch folder for the key, the sockets, state, spool, pids and logs.
scratch="$(mktemp -d /tmp/pryn-slurm.XXXXXX)"
chmod 700 "$scratch"
mkdir -p "$scratch"/{state,spool,log,run}
stop() {
  local code=$?
  local daemons=()
  for f in "$scratch"/run/slurmd.pid "$scratch"/run/slurmctld.pid "$scratch"/run/munged.pid; do
    [ -s "$f" ] && daemons+=("$(cat "$f")")
  done
  for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Their state and logs go away only once they are gone.
  for _ in $(seq 30); do
    local alive=0
    for pid in "${daemons[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 1
  done
  if [ "$code" -ne 0 ]; then
    for l in "$scratch"/log/*; do echo "---- $l"; tail -n 30 "$l"; done >&2 || true
  fi
  rm -rf "$scratch"
  exit "$code"
}
trap stop EXIT

mungekey -c -k "$scratch/munge.key"
munged -f --key-file="$scratch/munge.key" --socket="$scratch/run/munge.socket" --pid-file="$scratch/run/munged.pid" \
  --log-file="$scratch/log/munged.log" --seed-file="$scratch/munged.seed"
munge -S "$scratch/run/munge.socket" -n | unmunge -S "$scratch/run/munge.socket" >/dev/null

node="$(hostname -s)"
cpus="$(nproc)"
memory="$(free -m | awk '/^Mem:/ { print int($2 * 0.9) }')"
export SLURM_CONF="$scratch/slurm.conf"
cat >"$SLURM_CONF" <<CONF
ClusterName=pryn-ci
SlurmctldHost=$node
SlurmUser=root
SlurmdUser=root
SlurmctldPort=16817
SlurmdPort=16818
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$scratch/run/munge.socket
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/run/slurmctld.pid
SlurmdPidFile=$scratch/run/slurmd.pid
SlurmctldLogFile=$scratch/log/slurmctld.log
SlurmdLogFile=$scratch/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SwitchType=switch/none
MpiDefault=none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
NodeName=$node CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=ci Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
slurmctld
slurmd
for _ in $(seq 60); do
  sinfo -h -N -o '%T' 2>/dev/null | grep -qE '^(idle|mixed)' && break
  sleep 1
done
sinfo -N -o '%N %T %c %m' 

# ---- The scenes and the manifest: two scenes, four jobs (a bake sharing the demo scene with a
# view, several samples, passes, and three formats).
work="$scratch/work"
mkdir -p "$work/scenes" "$work/cluster" "$work/local"
"$bin/pryn-scenegen" demo "$work/scenes" >/dev/null
"$bin/pryn-scenegen" sphere "$work/scenes" 24 24 glb >/dev/null
cat >"$work/jobs.json" <<'JSON'
[
  {"scene": "../scenes/demo.gltf", "output": "view.png", "camera": "Camera", "size": "160x120"},
  {"scene": "../scenes/demo.gltf", "output": "bake.exr", "camera": "Camera", "object": "Blob",
   "project": "../scenes/photo.png", "size": "128x128", "samples": 4, "margin": 4,
   "passes": ["coverage", "visibility", "normal"]},
  {"scene": ["../scenes/sphere.glb"], "output": "sphere.tif", "camera": "Camera", "object": "Sphere",
   "size": "96x96", "bits": 16, "passes": "facing"},
  {"scene": "../scenes/demo.gltf", "output": "side.png", "camera": "Camera", "object": "Blob", "size": "64x64",
   "samples": 9, "bits": 16}
]
JSON
cp "$work/jobs.json" "$work/cluster/jobs.json"
cp "$work/jobs.json" "$work/local/jobs.json"

# ---- The array on the cluster, then the same manifest in one process.
cd "$work/cluster"
PRYN_RENDER="$bin/pryn-render" "$repo/scripts/slurm/submit.sh" jobs.json --wait --partition=ci \
  --cpus-per-task=1 --output="$work/cluster/task-%a.log"
cat "$work"/cluster/task-*.log
"$bin/pryn-render" --batch "$work/local/jobs.json" --quiet

# ---- Byte for byte: the files expected, in both places, with the same contents.
expected="./bake.exr ./side.png ./sphere.facing.tif ./sphere.tif ./view.png"
outputs() { (cd "$1" && find . -type f ! -name '*.json' ! -name '*.log' ! -name '.*.pryn-job' | sort | tr '\n' ' ' |
  sed 's/ $//'); }
for side in cluster local; do
  if [ "$(outputs "$work/$side")" != "$expected" ]; then
    echo "ci-cluster: $side wrote [$(outputs "$work/$side")], expected [$expected]" >&2
    exit 1
  fi
done
for f in $expected; do cmp "$work/cluster/$f" "$work/local/$f"; done
# Each task left the record that lets a second submission skip its job.
for f in bake.exr side.png sphere.tif view.png; do
  [ -s "$work/cluster/.$f.pryn-job" ] || { echo "ci-cluster: no record of $f" >&2; exit 1; }
done
echo "ci-cluster: the $("$bin/pryn-render" --batch "$work/jobs.json" --check) tasks of the Slurm array wrote the" \
  "$(wc -w <<<"$expected") files of one pryn-render --batch, byte for byte"
