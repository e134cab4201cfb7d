#!/usr/bin/env bash
# Submits a pryn-render manifest to Slurm as a job array: one task per job of the manifest, each
# running `pryn-render --batch MANIFEST --task $SLURM_ARRAY_TASK_ID`. Prints sbatch's answer (the
# array's job id with --parsable). The manifest is checked here first, so that a mistake in it
# fails now rather than in every task.
#
#   scripts/slurm/submit.sh MANIFEST [SBATCH_OPTION ...]
#
# Every SBATCH_OPTION goes to sbatch as it is: --partition, --account, --time, --cpus-per-task,
# --mem, --output, --wait, --export, --array throttling (e.g. --array=0-99%10 replaces the default
# array) ... The nodes must see the same paths as this machine: the manifest, its scenes and its
# outputs, the program and the module on a shared filesystem. The manifest goes by its real path,
# through which pryn-render resolves its relative paths here and in every task alike. Environment,
# read here and handed to each task as arguments (so that --export=NONE loses none of it):
#   PRYN_RENDER   the pryn-render program (default: this tree's build/default one)
#   PRYN_MODULE   the plug-in module to load (default: the program's own)
#   PRYN_THREADS  worker threads per task (default: the task's --cpus-per-task, else all of the node's)
#   PRYN_FORCE=1  render jobs whose outputs are complete too
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [ $# -lt 1 ]; then
  sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//' >&2
  exit 2
fi
manifest="$(realpath -- "$1")"  # "--": a manifest may be named -j.json
shift
program="$(realpath -- "${PRYN_RENDER:-$here/../../build/default/hostapp/render/pryn-render}")"
module=""
if [ -n "${PRYN_MODULE:-}" ]; then module="$(realpath -- "$PRYN_MODULE")"; fi

# The whole manifest checked now as every task will check it: a mistake fails here, not in every task.
check=(--batch "$manifest" --check)
if [ -n "$module" ]; then check+=(--module "$module"); fi
count="$("$program" "${check[@]}")" || {
  echo "submit: $manifest not submitted" >&2
  exit 2
}

array=(--array "0-$((count - 1))")
for a in "$@"; do
  case "$a" in --array* | -a*) array=() ;; esac
done
exec sbatch "${array[@]}" "$@" "$here/task.sh" "$program" "$manifest" "$module" "${PRYN_THREADS:-}" "${PRYN_FORCE:-0}"
