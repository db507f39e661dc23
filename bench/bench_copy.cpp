// Copying a log many times a minute must cost little and hold memory flat:
// copies files of growing sizes with norla_copy and prints the time per copy
// and the peak resident size after each size (which should not follow the
// file size). Also times MD5 over a large buffer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "filesys.h"
#include "md5_file.h"

static long peak_rss_kb() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

int main() {
    char tmpl[] = "/tmp/bench_copy_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl, src = dir + "/src", dst = dir + "/dst";
    std::string chunk(1 << 20, 'x');
    long written_mb = 0;
    for (long mb : {1L, 16L, 64L, 256L}) {
        FILE* f = fopen(src.c_str(), "a");
        if (!f) return 1;
        for (; written_mb < mb; written_mb++) fwrite(chunk.data(), 1, chunk.size(), f);
        fclose(f);
        int reps = mb <= 16 ? 20 : 3;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; i++) {
            if (norla_copy(src.c_str(), dst.c_str())) return 1;
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count() /
                    reps;
        printf("norla_copy %4ld MB: %8.2f ms/copy, peak RSS %ld KB\n", mb, ms, peak_rss_kb());
    }
    auto t0 = std::chrono::steady_clock::now();
    std::string big(64 << 20, 'y');
    std::string digest = md5_string(big);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("md5 64 MB: %.3f s (%.0f MB/s) %s\n", s, 64 / s, digest.c_str());
    unlink(src.c_str());
    unlink(dst.c_str());
    rmdir(dir.c_str());
    return 0;
}
