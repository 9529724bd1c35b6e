// SPDX-License-Identifier: BSD-2-Clause
// pipedrain-bench: reads its options, runs the workloads in a private directory and writes the report.
//
// Measures the drain against `cat 0<>FIFO`, a bare blocking splice loop and no drain at all,
// writer -> FIFO -> drain -> standard output, and prints the tables of bench/results.md. Other builds
// of the drain (an earlier one, say) can run beside it, each with its channel in its working
// directory as the test build has.
//
//   pipedrain-bench [--smoke] [--rounds N] [--gib N] [--out FILE] [--drain NAME=PATH]...

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "drains.h"
#include "report.h"
#include "workloads.h"

using namespace bench;

int main(int argc, char** argv) {
    int rounds = 5;
    double gib = 2;
    int messages = 5000;
    int idle_seconds = 2;
    std::string out_path = "bench/results.md";
    std::vector<Drain> programs{{"pipedrain", DrainKind::program, PIPEDRAIN_TEST_BINARY}};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--smoke") {
            rounds = 1, gib = 1.0 / 64, messages = 100, idle_seconds = 1;
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else if (arg == "--gib" && i + 1 < argc) {
            gib = atof(argv[++i]);
        } else if (arg == "--out" && i + 1 < argc) {
            out_path = argv[++i];
        } else if (arg == "--drain" && i + 1 < argc && strchr(argv[i + 1], '=') != nullptr) {
            std::string named = argv[++i];
            size_t equals = named.find('=');
            // Absolute, as the drains run in the benchmark's own directory.
            std::string path = std::filesystem::absolute(named.substr(equals + 1));
            programs.push_back({named.substr(0, equals), DrainKind::program, path});
        } else {
            fprintf(stderr,
                    "usage: pipedrain-bench [--smoke] [--rounds N] [--gib N] [--out FILE] [--drain NAME=PATH]...\n");
            return 2;
        }
    }
    const Lineup lineup = with_peers(std::move(programs));
    signal(SIGPIPE, SIG_IGN);

    // Files on tmpfs where there is one, so that the disk does not set the pace.
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string dir = base + "/pipedrain-bench.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) die("mkdtemp");
    Setup setup{dir};
    if (mkfifo(setup.fifo().c_str(), 0600) != 0) die("mkfifo");

    Streaming streaming = stream_rounds(setup, lineup, rounds, gib);
    std::vector<std::vector<double>> trips;
    for (size_t d = 0; d < lineup.processes(); ++d) trips.push_back(round_trips_us(setup, lineup.drains[d], messages));
    double idle_ms = idle_cpu_ms(setup, lineup.drains[0], idle_seconds);
    std::filesystem::remove_all(dir);

    std::string table = report(lineup, {.rounds = rounds,
                                        .gib = gib,
                                        .files_on = base,
                                        .streaming = std::move(streaming),
                                        .messages = messages,
                                        .round_trips_us = std::move(trips),
                                        .idle_seconds = idle_seconds,
                                        .idle_cpu_ms = idle_ms});
    fputs(table.c_str(), stdout);
    if (FILE* file = fopen(out_path.c_str(), "w")) {
        fputs(table.c_str(), file);
        fclose(file);
    } else {
        die(out_path.c_str());
    }
    return 0;
}
