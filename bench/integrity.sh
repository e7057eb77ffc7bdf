#!/usr/bin/env bash
# What proving a backup whole costs, on embedded SQLite:
#   1. the checksum file's SHA-256 on a plain backup: paired runs of the
#      program as built and of the same program with the hashing taken out
#      (a preloaded EVP_DigestUpdate that does nothing; the copies handed to
#      the digest's thread stay), so the difference is the hashing itself;
#   2. a compressed backup (with its end mark) against a plain one, paired;
#   3. zstd levels 1, 2 and 3 on the plain file cut into the writer's 4 MB
#      frames, each compressed on its own with its checksum as the writer
#      does: the bytes and the compressing CPU of each level, against what
#      `zstd -3` makes of the whole file.
#
#   bench/integrity.sh [build folder] [attributes] [blobs]
#
# Environment as bench/run.sh (BENCH_PAIRS, BENCH_REUSE, BENCH_DIR, and the
# text knobs: BENCH_EDGE_MIX=1 for the fixture's own text).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
attributes=${2:-1000000}
blobs=${3:-1000}
pairs=${BENCH_PAIRS:-3}
tool="$build/bin/tqdbbackup"
fixture="$build/bin/tqfixture"
work=${BENCH_DIR:-"$top/bench/results-integrity"}
rm -rf "$work"
mkdir -p "$work"

# shellcheck source=bench/common.sh
source "$top/bench/common.sh"
make_workspace "$attributes" "$blobs"
ls -l "$work/ws/workspace.db" | awk '{printf "database: %.1f MB\n", $5/1048576}'

# The hashing taken out, nothing else.
cat > "$work/nohash.c" <<'C'
#include <stddef.h>
int EVP_DigestUpdate(void *ctx, const void *data, size_t count) { (void)ctx; (void)data; (void)count; return 1; }
C
cc -shared -fPIC -O2 -o "$work/nohash.so" "$work/nohash.c"

with="backup plain, SHA-256"
without="backup plain, no hashing"
zst="backup .zst"
for ((i = 0; i < pairs; i++)); do
  run_once "$with" "$tool" /Backup /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/ws.tqbkp" \
    /ReplaceExistingFile True
  run_once "$without" env LD_PRELOAD="$work/nohash.so" "$tool" /Backup /WorkspaceLocation "$work/ws" \
    /BackupFileLocation "$work/nohash.tqbkp" /ReplaceExistingFile True
  run_once "$zst" "$tool" /Backup /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/ws.tqbkp.zst" \
    /ReplaceExistingFile True
done
(cd "$work" && sha256sum -c --quiet ws.tqbkp.sha256) && echo "sha256sum -c accepts the checksum file."
echo "Backup:"
report "$with"
report "$without"
report "$zst"
ratios "$with" "$without" "no hashing"
ratios "$zst" "$with" "plain"
awk -v b="$(stat -c %s "$work/ws.tqbkp")" 'BEGIN{printf "Plain file: %.1f MB\n", b/1e6}'

# The levels, on the writer's frames: each 4 MB of text one frame with its
# checksum, as the writer makes them; the CPU of the compression alone, the
# median of the rounds (the levels take turns in each).
cat > "$work/levels.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <zstd.h>
static double cpu(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}
static int cmp(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}
int main(int argc, char **argv) {
    FILE *f = fopen(argv[1], "rb");
    int rounds = atoi(argv[2]);
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char *in = malloc(size);
    if (fread(in, 1, size, f) != (size_t)size) return 1;
    const size_t frame = 4u << 20;
    char *out = malloc(ZSTD_compressBound(frame));
    ZSTD_CCtx *ctx = ZSTD_createCCtx();
    double secs[3][64];
    size_t bytes[3] = {0, 0, 0};
    for (int r = 0; r < rounds; ++r)
        for (int level = 1; level <= 3; ++level) {
            ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
            ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
            ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
            size_t total = 0;
            double start = cpu();
            for (long at = 0; at < size; at += frame) {
                size_t n = size - at < (long)frame ? size - at : frame;
                total += ZSTD_compress2(ctx, out, ZSTD_compressBound(frame), in + at, n);
            }
            secs[level - 1][r] = cpu() - start;
            bytes[level - 1] = total;
        }
    for (int level = 1; level <= 3; ++level) {
        qsort(secs[level - 1], rounds, sizeof(double), cmp);
        printf("%d %zu %.3f\n", level, bytes[level - 1], secs[level - 1][rounds / 2]);
    }
    return 0;
}
C
cc -O2 -o "$work/levels" "$work/levels.c" -lzstd
zstd -3 -q -f -o "$work/whole3.zst" "$work/ws.tqbkp"
"$work/levels" "$work/ws.tqbkp" "${BENCH_LEVEL_ROUNDS:-5}" |
  awk -v r="$(stat -c %s "$work/whole3.zst")" \
    '{printf "  level %d: %.1f MB (%.3f of zstd -3 of the whole file), compressing CPU %.2f s\n", $1, $2/1e6, $2/r, $3}'
