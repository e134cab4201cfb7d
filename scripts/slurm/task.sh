#!/usr/bin/env bash
# One task of a pryn-render job array: renders job $SLURM_ARRAY_TASK_ID of the manifest. submit.sh
# hands it the program, the manifest and the options as arguments, which reach the task whatever
# sbatch's --export passes on of the submitting shell's environment:
#   task.sh PROGRAM MANIFEST [MODULE [THREADS [FORCE]]]
#SBATCH --job-name=pryn-render
set -euo pipefail
: "${SLURM_ARRAY_TASK_ID:?run me through sbatch --array (scripts/slurm/submit.sh)}"
if [ $# -lt 2 ]; then
  echo "task.sh: expected PROGRAM MANIFEST [MODULE [THREADS [FORCE]]], as scripts/slurm/submit.sh gives them" >&2
  exit 2
fi
program="$1" manifest="$2" module="${3:-}" threads="${4:-}" force="${5:-0}"

args=(--batch "$manifest" --task "$SLURM_ARRAY_TASK_ID" --quiet)
[ -n "$module" ] && args+=(--module "$module")
# One worker thread per CPU that Slurm gave the task, not per CPU of the node.
threads="${threads:-${SLURM_CPUS_PER_TASK:-0}}"
[ "$threads" != 0 ] && args+=(--threads "$threads")
[ "$force" = 1 ] && args+=(--force)
exec "$program" "${args[@]}"
