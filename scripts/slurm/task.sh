#!/usr/bin/env bash
# One task of a pryn-render job array: renders job $SLURM_ARRAY_TASK_ID of the manifest. submit.sh
# hands it the program, the manifest and the options in PRYN_* variables (sbatch exports them).
#SBATCH --job-name=pryn-render
set -euo pipefail
: "${SLURM_ARRAY_TASK_ID:?run me through sbatch --array (scripts/slurm/submit.sh)}"

args=(--batch "$PRYN_MANIFEST" --task "$SLURM_ARRAY_TASK_ID" --quiet)
[ -n "${PRYN_MODULE:-}" ] && args+=(--module "$PRYN_MODULE")
# One worker thread per CPU that Slurm gave the task, not per CPU of the node.
threads="${PRYN_THREADS:-${SLURM_CPUS_PER_TASK:-0}}"
[ "$threads" != 0 ] && args+=(--threads "$threads")
[ "${PRYN_FORCE:-0}" = 1 ] && args+=(--force)
exec "$PRYN_RENDER" "${args[@]}"
