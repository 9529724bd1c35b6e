// SPDX-License-Identifier: BSD-2-Clause
// The report: the statistics, the machine it ran on, and the tables of the results file.

#include "report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace bench {

namespace {

double percentile(const std::vector<double>& sorted, double p) {
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p / 100 * static_cast<double>(sorted.size())))];
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

__attribute__((format(printf, 2, 3))) void append(std::string& text, const char* format, ...) {
    char line[512];
    va_list values;
    va_start(values, format);
    vsnprintf(line, sizeof line, format, values);  // NOLINT(clang-analyzer-valist.Uninitialized): va_start above
    va_end(values);
    text += line;
}

std::string machine() {
    std::string cpu = "unknown processor";
    if (FILE* info = fopen("/proc/cpuinfo", "r")) {
        char line[256];
        while (fgets(line, sizeof line, info) != nullptr) {
            if (strncmp(line, "model name", 10) == 0) {
                cpu = strchr(line, ':') + 2;
                cpu.pop_back();
                break;
            }
        }
        fclose(info);
    }
    utsname u{};
    uname(&u);
    return cpu + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, Linux " + u.release;
}

// The rates of each drain to each output, and pipedrain's against cat, the splice loop and the other builds.
void add_rates(std::string& table, const Lineup& lineup, const Results& results) {
    const std::vector<Drain>& drains = lineup.drains;
    const size_t programs = lineup.programs;
    table += "| standard output |";
    for (const Drain& d : drains) table += " " + d.name + " |";
    table += " pipedrain / cat | pipedrain / splice loop |";
    for (size_t d = 1; d < programs; ++d) table += " pipedrain / " + drains[d].name + " |";
    table += "\n| --- |";
    for (size_t d = 0; d < drains.size() + programs + 1; ++d) table += " ---: |";
    table += "\n";
    for (Output output : outputs) {
        const auto& r = results.streaming.mb_per_s[static_cast<int>(output)];
        table += std::string("| ") + output_names[static_cast<int>(output)] + " |";
        for (const auto& rate : r) {
            if (rate.empty()) {
                table += " (refused) |";
            } else {
                append(table, " %.0f |", median(rate));
            }
        }
        double ours = median(r[0]);
        for (size_t d : {lineup.cat(), lineup.splice_loop()}) {
            if (r[d].empty()) {
                table += " |";
            } else {
                append(table, " %.2f |", ours / median(r[d]));
            }
        }
        for (size_t d = 1; d < programs; ++d) append(table, " %.2f |", ours / median(r[d]));
        table += "\n";
    }
}

// Less at the mercy of a busy or virtual machine than the rates: what each drain costs.
void add_processor_times(std::string& table, const Lineup& lineup, const Results& results) {
    table += "\nProcessor time of each drain per GiB, user and system, median ms:\n\n| standard output |";
    for (size_t d = 0; d < lineup.processes(); ++d) table += " " + lineup.drains[d].name + " |";
    table += "\n| --- |";
    for (size_t d = 0; d < lineup.processes(); ++d) table += " ---: |";
    table += "\n";
    for (Output output : outputs) {
        table += std::string("| ") + output_names[static_cast<int>(output)] + " |";
        for (size_t d = 0; d < lineup.processes(); ++d) {
            const auto& c = results.streaming.cpu_ms_per_gib[static_cast<int>(output)][d];
            if (c.empty()) {
                table += " |";
            } else {
                append(table, " %.0f |", median(c));
            }
        }
        table += "\n";
    }
}

void add_round_trips(std::string& table, const Lineup& lineup, const Results& results) {
    append(table, "\n| 64-byte round trip (%d messages) | p50 us | p99 us | p99.9 us |\n| --- | ---: | ---: | ---: |\n",
           results.messages);
    for (size_t d = 0; d < results.round_trips_us.size(); ++d) {
        const auto& t = results.round_trips_us[d];
        append(table, "| %s | %.1f | %.1f | %.1f |\n", lineup.drains[d].name.c_str(), percentile(t, 50),
               percentile(t, 99), percentile(t, 99.9));
    }
}

void add_memory_and_idle(std::string& table, const Lineup& lineup, const Results& results) {
    table += "\nPeak resident memory while streaming:";
    for (size_t d = 0; d < lineup.processes(); ++d) {
        append(table, "%s %s %.2f MiB", d == 0 ? "" : ",", lineup.drains[d].name.c_str(),
               static_cast<double>(results.streaming.peak_rss_kib[d]) / 1024);
    }
    append(table, ".\nProcessor time of pipedrain over %d s idle: %.1f ms.\n", results.idle_seconds,
           results.idle_cpu_ms);
}

}  // namespace

std::string report(const Lineup& lineup, const Results& results) {
    std::string table;
    append(table,
           "Machine: %s. Writer -> FIFO -> drain -> standard output, %d interleaved rounds of %.3g GiB, "
           "median MB/s; files on %s.\n\n",
           machine().c_str(), results.rounds, results.gib, results.files_on.c_str());
    add_rates(table, lineup, results);
    add_processor_times(table, lineup, results);
    add_round_trips(table, lineup, results);
    add_memory_and_idle(table, lineup, results);
    return table;
}

}  // namespace bench
