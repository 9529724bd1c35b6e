// SPDX-License-Identifier: BSD-2-Clause
// The report: the statistics, the machine it ran on, and the tables of the results file.

#include "report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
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

namespace {

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The cells of a table's row, "| a | b |", trimmed.
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> found;
    size_t start = row.find('|');
    while (start != std::string::npos) {
        size_t end = row.find('|', start + 1);
        if (end == std::string::npos) break;
        found.push_back(trimmed(row.substr(start + 1, end - start - 1)));
        start = end;
    }
    return found;
}

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace

Rates rates_of(const std::string& report) {
    Rates rates;
    std::vector<std::string> lines;
    for (size_t start = 0; start < report.size();) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        lines.push_back(report.substr(start, end - start));
        start = end + 1;
    }
    size_t header = 0;
    while (header < lines.size() && lines[header].rfind("| standard output |", 0) != 0) ++header;
    if (header + 2 >= lines.size()) return rates;
    // The drains' columns come before the ratios ("pipedrain / cat").
    std::vector<std::string> names = cells(lines[header]);
    for (size_t c = 1; c < names.size() && names[c].find(" / ") == std::string::npos; ++c)
        rates.drains.push_back(names[c]);
    for (size_t row = header + 2; row < lines.size() && lines[row].rfind('|', 0) == 0; ++row) {
        std::vector<std::string> values = cells(lines[row]);
        if (values.size() <= rates.drains.size()) break;
        rates.outputs.push_back(values[0]);
        std::vector<double> mb_per_s;
        for (size_t d = 1; d <= rates.drains.size(); ++d) {
            char* end = nullptr;
            double rate = strtod(values[d].c_str(), &end);
            mb_per_s.push_back(end != values[d].c_str() ? rate : -1);
        }
        rates.mb_per_s.push_back(std::move(mb_per_s));
    }
    return rates;
}

std::string chart(const Rates& rates) {
    // Horizontal bars: the drains' names on the left, each output a group under its name, every bar
    // on one scale with its figure at its end.
    // In pixels: the names' column, the longest bar, a bar, the space between two, an output's name,
    // the space after a group, and the title.
    const int label_width = 110;
    const int bar_space = 560;
    const int bar = 16;
    const int gap = 4;
    const int heading = 22;
    const int group_gap = 14;
    const int top = 34;
    const int width = label_width + bar_space + 70;
    double highest = 1;
    for (const auto& row : rates.mb_per_s) {
        for (double rate : row) highest = std::max(highest, rate);
    }
    const int group = heading + static_cast<int>(rates.drains.size()) * (bar + gap) + group_gap;
    const int height = top + static_cast<int>(rates.outputs.size()) * group;
    std::string svg;
    append(svg,
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
           "font-family=\"sans-serif\" font-size=\"12\">\n"
           "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n"
           "<text x=\"8\" y=\"20\" font-size=\"14\" font-weight=\"bold\">Writer -&gt; FIFO -&gt; drain -&gt; "
           "standard output, median MB/s</text>\n",
           width, height, width, height, width, height);
    for (size_t o = 0; o < rates.outputs.size(); ++o) {
        int y = top + static_cast<int>(o) * group;
        append(svg, "<text x=\"8\" y=\"%d\" font-weight=\"bold\">into %s</text>\n", y + 15,
               escaped(rates.outputs[o]).c_str());
        for (size_t d = 0; d < rates.drains.size(); ++d) {
            int bar_y = y + heading + static_cast<int>(d) * (bar + gap);
            double rate = rates.mb_per_s[o][d];
            append(svg, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", label_width - 6, bar_y + 12,
                   escaped(rates.drains[d]).c_str());
            if (rate < 0) {
                append(svg, "<text x=\"%d\" y=\"%d\" fill=\"#666\">(refused)</text>\n", label_width + 4, bar_y + 12);
                continue;
            }
            int length = std::max(1, static_cast<int>(std::lround(rate / highest * bar_space)));
            const char* colour = d == 0 ? "#c0392b" : "#95a5a6";
            append(svg, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n", label_width, bar_y,
                   length, bar, colour);
            append(svg, "<text x=\"%d\" y=\"%d\">%.0f</text>\n", label_width + length + 4, bar_y + 12, rate);
        }
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace bench
