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

// The figures of a spread as the tables show them: "median (q1–q3)".
std::string shown(const Spread& s, const char* format) {
    // snprintf cuts the cell at 95 bytes, enough for three figures in the short formats the tables
    // pass.
    char text[96];
    // The one format is repeated three times: "%.2f" becomes "%.2f (%.2f–%.2f)". It must therefore
    // take exactly one double, and the arguments below follow the printed order, median first, not
    // the order of the fields in Spread.
    const std::string layout = std::string(format) + " (" + format + "–" + format + ")";
    snprintf(text, sizeof text, layout.c_str(), s.median, s.q1, s.q3);  // NOLINT: the format is one of ours
    return text;
}

// A sample with no rounds gives an empty cell, so no quantile of nothing reaches a table.
std::string shown(const std::vector<double>& values, const char* format) {
    return values.empty() ? "" : shown(spread(values), format);
}

// The attribute has the compiler check the arguments from the third on against the format, as it
// does for printf.
__attribute__((format(printf, 2, 3))) void append(std::string& text, const char* format, ...) {
    // One call adds at most 511 characters; vsnprintf drops what goes beyond. Text whose length
    // depends on the run, such as the lists in report(), is joined with += instead.
    char line[512];
    va_list values;
    va_start(values, format);
    vsnprintf(line, sizeof line, format, values);  // NOLINT(clang-analyzer-valist.Uninitialized): va_start above
    va_end(values);
    text += line;
}

// Reads Linux's own sources. Where /proc/cpuinfo can't be opened, or has no "model name" line, the
// processor stays "unknown processor" and the rest of the sentence still stands.
std::string machine() {
    std::string cpu = "unknown processor";
    if (FILE* info = fopen("/proc/cpuinfo", "r")) {
        char line[256];
        while (fgets(line, sizeof line, info) != nullptr) {
            if (strncmp(line, "model name", 10) == 0) {
                // From "model name : X" the text starts two characters after the colon, past the
                // space; pop_back then takes off the newline that fgets keeps.
                cpu = strchr(line, ':') + 2;
                cpu.pop_back();
                // The file repeats the line for each logical processor, so the first one speaks
                // for the machine.
                break;
            }
        }
        fclose(info);
    }
    // Zeroed first, so that u.release is an empty string should uname fail.
    utsname u{};
    uname(&u);
    return cpu + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, Linux " + u.release;
}

// Writes only the bar that closes the cell. The caller has already written the one that opens the
// row, so cells can be added one after another.
void add_cell(std::string& table, const std::string& text) {
    table += ' ';
    table += text;
    table += " |";
}

// The sample of drain 0, pipedrain, stands for the whole output: without a rate of its own there
// is nothing to compare, and the tables by output leave that row out.
bool measured(const Streaming& streaming, Output output) {
    return !streaming.mb_per_s[static_cast<int>(output)][0].empty();
}

// Each drain's rate on each output, and pipedrain's against cat's, round by round.
void add_rates(std::string& table, const Lineup& lineup, const Streaming& streaming) {
    // rates_of() finds this table by the words "| standard output, MB/s |" and takes the first
    // column with " / " in its name as the end of the drains. A change to either text has to be
    // made there too.
    table += "| standard output, MB/s |";
    for (const Drain& d : lineup.drains) table += " " + d.name + " |";
    table += " pipedrain / cat |\n| --- |";
    // Runs one past the last drain, for the column of the ratio.
    for (size_t d = 0; d <= lineup.drains.size(); ++d) table += " ---: |";
    table += "\n";
    for (Output output : outputs) {
        if (!measured(streaming, output)) continue;
        const auto& r = streaming.mb_per_s[static_cast<int>(output)];
        table += std::string("| ") + output_names[static_cast<int>(output)] + " |";
        // Pipedrain has figures here, so an empty sample belongs to a drain that could not write
        // to this output. spread_of() finds no number in "(refused)" and turns it into a median of
        // -1.
        for (const auto& rate : r) add_cell(table, rate.empty() ? std::string("(refused)") : shown(rate, "%.0f"));
        // Above 1, pipedrain moved more data per second than cat did.
        add_cell(table, shown(ratios(r[0], r[lineup.cat()]), "%.2f"));
        table += "\n";
    }
}

// Less at the mercy of a busy or virtual machine than the rates: what each drain costs.
void add_processor_times(std::string& table, const Lineup& lineup, const Streaming& streaming) {
    // Only the drains that run as processes have a column. The heading lacks ", MB/s", which keeps
    // rates_of() from taking this table for the one of rates.
    table += "\nProcessor time of each drain per GiB, user and system, ms:\n\n| standard output |";
    for (size_t d = 0; d < lineup.processes(); ++d) table += " " + lineup.drains[d].name + " |";
    table += " pipedrain / cat |\n| --- |";
    for (size_t d = 0; d <= lineup.processes(); ++d) table += " ---: |";
    table += "\n";
    for (Output output : outputs) {
        if (!measured(streaming, output)) continue;
        const auto& c = streaming.cpu_ms_per_gib[static_cast<int>(output)];
        table += std::string("| ") + output_names[static_cast<int>(output)] + " |";
        for (size_t d = 0; d < lineup.processes(); ++d) add_cell(table, shown(c[d], "%.0f"));
        // The sense is the reverse of that for the rates: below 1, pipedrain used less processor
        // time than cat.
        add_cell(table, shown(ratios(c[0], c[lineup.cat()]), "%.2f"));
        table += "\n";
    }
}

// pipedrain against the other builds, round by round: what a change to the engine buys, and what
// it costs.
void add_builds(std::string& table, const Lineup& lineup, const Streaming& streaming) {
    // The count includes pipedrain itself, at index 0, so below 2 there is no other build to set
    // against it.
    if (lineup.programs < 2) return;
    table += "\npipedrain against the other builds, each round's ratio:\n\n| standard output |";
    for (size_t d = 1; d < lineup.programs; ++d) {
        const std::string& name = lineup.drains[d].name;
        // builds_of() gets the build's name back by cutting "pipedrain / " and ", MB/s" from this
        // heading, and passes over the processor-time columns because they end otherwise.
        add_cell(table, "pipedrain / " + name + ", MB/s");
        add_cell(table, "pipedrain / " + name + ", processor time");
    }
    table += "\n| --- |";
    for (size_t d = 1; d < lineup.programs; ++d) table += " ---: | ---: |";
    table += "\n";
    for (Output output : outputs) {
        if (!measured(streaming, output)) continue;
        const auto& r = streaming.mb_per_s[static_cast<int>(output)];
        const auto& c = streaming.cpu_ms_per_gib[static_cast<int>(output)];
        table += std::string("| ") + output_names[static_cast<int>(output)] + " |";
        for (size_t d = 1; d < lineup.programs; ++d) {
            // For the rates a ratio above 1 favours pipedrain; for the processor time on the next
            // line, one below 1 does.
            add_cell(table, shown(ratios(r[0], r[d]), "%.2f"));
            add_cell(table, shown(ratios(c[0], c[d]), "%.2f"));
        }
        table += "\n";
    }
}

void add_memory(std::string& table, const Lineup& lineup, const Streaming& streaming) {
    table += "\nPeak resident memory while streaming:";
    for (size_t d = 0; d < lineup.processes(); ++d) {
        // The comma goes before each drain but the first, which makes "a 1.50 MiB, b 2.00 MiB".
        // The figures arrive in KiB, so 1536 is shown as 1.50.
        append(table, "%s %s %.2f MiB", d == 0 ? "" : ",", lineup.drains[d].name.c_str(),
               static_cast<double>(streaming.peak_rss_kib[d]) / 1024);
    }
    table += ".\n";
}

// Each round's quantile p of the round trips.
std::vector<double> per_round(const std::vector<std::vector<double>>& rounds, double p) {
    // Result i belongs to round i, the order that ratios() needs to pair two drains' rounds.
    std::vector<double> each;
    each.reserve(rounds.size());
    for (const auto& times : rounds) each.push_back(quantile(times, p));
    return each;
}

// Uses two ways of summing up. The quantiles and their ratios to cat come from the round trips of
// all rounds pooled; the last two columns take a quantile in each round first, then the spread of
// the rounds' ratios.
void add_round_trips(std::string& table, const Lineup& lineup, const Results& results) {
    append(table,
           "\n| 64-byte round trip (%d messages a drain, in %d rounds) | p50 us | p99 us | p99.9 us | p50 / cat | "
           "p99 / cat | pipedrain / it, p50, each round | pipedrain / it, p99, each round |\n"
           "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n",
           results.messages, results.rounds);
    std::vector<std::vector<double>> all;  // each drain's round trips, of all the rounds
    for (const auto& rounds : results.round_trips_us) {
        all.emplace_back();
        for (const auto& times : rounds) all.back().insert(all.back().end(), times.begin(), times.end());
    }
    // Taken only once `all` is complete, since emplace_back may move the elements and leave an
    // earlier reference dangling.
    const auto& cat = all[lineup.cat()];
    const auto& ours = results.round_trips_us[0];
    for (size_t d = 0; d < all.size(); ++d) {
        const auto& t = all[d];
        const auto& theirs = results.round_trips_us[d];
        // These ratios are the row's drain over cat, so above 1 means slower than cat. The two
        // cells added below put pipedrain on top instead: there, below 1 means pipedrain was
        // quicker.
        append(table, "| %s | %.1f | %.1f | %.1f | %.2f | %.2f |", lineup.drains[d].name.c_str(), quantile(t, 0.5),
               quantile(t, 0.99), quantile(t, 0.999), quantile(t, 0.5) / quantile(cat, 0.5),
               quantile(t, 0.99) / quantile(cat, 0.99));
        // Pipedrain's own row keeps both cells, but empty, as its ratio to itself would say
        // nothing and the row still needs its eight columns.
        add_cell(table, d == 0 ? "" : shown(ratios(per_round(ours, 0.5), per_round(theirs, 0.5)), "%.2f"));
        add_cell(table, d == 0 ? "" : shown(ratios(per_round(ours, 0.99), per_round(theirs, 0.99)), "%.2f"));
        table += "\n";
    }
}

void add_idle(std::string& table, const Lineup& lineup, const Results& results) {
    append(table,
           "\nWhile it waits for a writer, once started up and after a writer has come and gone, over %d s: "
           "processor time, and how often it woke up (the times it slept of its own accord):\n\n"
           "| idle | processor time, ms | wake-ups |\n| --- | ---: | ---: |\n",
           results.idle_seconds);
    // Goes by the size of results.idle, which may be shorter than the lineup: its entries match
    // the first drains, index for index.
    for (size_t d = 0; d < results.idle.size(); ++d) {
        append(table, "| %s | %.2f | %ld |\n", lineup.drains[d].name.c_str(), results.idle[d].cpu_ms,
               results.idle[d].wake_ups);
    }
}

// What the run compares, in one sentence.
std::string compared(const Lineup& lineup) {
    std::string others;
    for (size_t d = 1; d < lineup.programs; ++d) {
        // With four programs the three others read "A, B and C". The test for the first comes
        // before the one for the last, so a single other build gets no " and " in front.
        others += (d == 1 ? "" : d + 1 == lineup.programs ? " and " : ", ") + lineup.drains[d].name;
    }
    return "It compares this tree's pipedrain with cat, round by round" +
           (others.empty() ? std::string(", and with no other build of the drain")
                           : ", and with " + others + " the same way") +
           ": in throughput, processor time per GiB, peak memory, the 64-byte round trip and idle time.\n";
}

}  // namespace

// Besides being read by people, this text is the input of rates_of(), which goes by its headings,
// the first words of its tables and the blank lines between them.
std::string report(const Lineup& lineup, const Results& results) {
    std::string table;
    append(table, "Machine: %s. Load average as the benchmark began: %s.\n\n", machine().c_str(), results.load.c_str());
    append(table,
           "Writer -> FIFO -> drain -> standard output, in %d paired rounds of %.0f MiB on each output: each "
           "round runs every drain once on the same stream, in an order that turns by one from round to round, "
           "so that a ratio of two drains compares two runs under the same load. Each figure is the median over "
           "the rounds, and in brackets the interquartile range, within which the middle half of the rounds "
           "fall. ",
           results.rounds, results.gib * 1024);
    // rates_of() looks for the line "The drains:" and takes the "- " lines from two lines further
    // on as the legend, so the blank line between must stay, and each drain must keep to one line.
    table += compared(lineup) + "\nThe drains:\n\n- pipedrain: this tree's build.\n";
    for (const std::string& line : results.about) table += "- " + line + "\n";
    table +=
        "- cat: `cat 0<>FIFO`.\n"
        "- splice loop: a bare blocking splice(2) loop from the FIFO to standard output, the kernel's limit for "
        "one reader; splice(2) refuses a file opened to append.\n"
        "- no drain: the limit of the writer and the output alone: the writer writes the output file itself, "
        "or the consumer reads the channel itself, from a pipe of the default 64 KiB.\n";
    // The newline in front makes each note a paragraph, and also ends the list of drains above.
    for (const std::string& line : results.notes) table += "\n" + line + "\n";
    for (const FileSystem& fs : results.file_systems) {
        table += "\n## " + fs.heading + "\n\n";
        if (!fs.skipped.empty()) {
            table += "Skipped: " + fs.skipped + ".\n";
            continue;
        }
        // The rates have to come before the builds: builds_of() adds its ratios only to outputs
        // already read from the table of rates.
        add_rates(table, lineup, fs.streaming);
        add_processor_times(table, lineup, fs.streaming);
        add_builds(table, lineup, fs.streaming);
        add_memory(table, lineup, fs.streaming);
    }
    table += "\n## Round trips and idle time\n";
    add_round_trips(table, lineup, results);
    add_idle(table, lineup, results);
    return table;
}

namespace {

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    // Text of nothing but spaces ends here; past this point find_last_not_of is sure to find a
    // character.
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
        // The bar that closes one cell opens the next. An empty cell is kept as an empty string,
        // so the columns stay aligned with the heading's; text after the last bar is dropped.
        start = end;
    }
    return found;
}

// Quotes are left as they are, which suits text between tags but not the value of an attribute.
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
        case '`':  // Markdown's, for code
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace

namespace {

// A cell "median (q1–q3)"; a median below 0 where it holds no figure, "(refused)".
Spread spread_of(const std::string& cell) {
    const char* text = cell.c_str();
    char* end = nullptr;
    Spread s{-1, -1, -1};
    s.median = strtod(text, &end);
    // strtod leaves end at the start when it reads no number, as for "(refused)" or an empty cell.
    if (end == text) return {-1, -1, -1};
    // A cell with a median alone gets a range of no width, unless the brackets below supply one.
    s.q1 = s.q3 = s.median;
    size_t open = cell.find('(');
    size_t dash = cell.find("–");
    if (open != std::string::npos && dash != std::string::npos) {
        s.q1 = strtod(text + open + 1, nullptr);
        // The dash takes more than one byte in UTF-8, so its whole size is skipped, not one
        // character.
        s.q3 = strtod(text + dash + std::string("–").size(), nullptr);
    }
    return s;
}

// The table of pipedrain against the other builds whose heading is lines[at], under `heading`: their
// ratios of MB/s, to the outputs already read from the table of rates. The line where it ends.
size_t builds_of(const std::vector<std::string>& lines, size_t at, const std::string& heading, Rates& rates) {
    const std::vector<std::string> columns = cells(lines[at]);
    const std::string prefix = "pipedrain / ";
    const std::string rate = ", MB/s";
    // Starts two lines on, past the heading and the row of dashes, and ends at the first line that
    // doesn't open with a bar.
    for (at += 2; at < lines.size() && lines[at].rfind('|', 0) == 0; ++at) {
        std::vector<std::string> values = cells(lines[at]);
        // Must build the name just as rates_of() does, or the search below finds no match and the
        // row is passed over.
        const std::string output = heading.empty() ? values[0] : values[0] + ", " + heading;
        auto o = std::find(rates.outputs.begin(), rates.outputs.end(), output);
        if (o == rates.outputs.end()) continue;
        for (size_t c = 1; c < std::min(columns.size(), values.size()); ++c) {
            const std::string& name = columns[c];
            // The length is tested so that prefix and suffix can't overlap: "pipedrain / 0.6.0,
            // MB/s" has 12 + 5 + 6 characters, and the middle 5, "0.6.0", are the build.
            if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + rate.size() ||
                name.compare(name.size() - rate.size(), rate.size(), rate) != 0)
                continue;
            const std::string build = name.substr(prefix.size(), name.size() - prefix.size() - rate.size());
            rates.against_builds[o - rates.outputs.begin()].push_back(build + " " + values[c]);
        }
    }
    return at;
}

}  // namespace

// Works in one pass from top to bottom, keeping the heading of the file system it is in. A report
// without the tables it looks for gives empty lists.
Rates rates_of(const std::string& report) {
    Rates rates;
    std::vector<std::string> lines;
    for (size_t start = 0; start < report.size();) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        // Blank lines are kept, because the steps of two lines below count on them.
        lines.push_back(report.substr(start, end - start));
        start = end + 1;
    }
    // "## On tmpfs (/dev/shm)" is cut from its 6th character up to " (" at the 11th, counting from
    // 0, which leaves "tmpfs". The name holds until the next such heading.
    std::string heading;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line == "The drains:") {
            for (size_t j = i + 2; j < lines.size() && lines[j].rfind("- ", 0) == 0; ++j)
                rates.legend.push_back(lines[j].substr(2));
        }
        // What was kept from earlier runs is not this run's.
        if (line.rfind("## Kept: ", 0) == 0) break;
        // "## On tmpfs (/dev/shm)" names its outputs "..., on tmpfs".
        if (line.rfind("## On ", 0) == 0) heading = "on " + line.substr(6, line.find(" (") - 6);
        if (line.rfind("| standard output | pipedrain / ", 0) == 0) {
            // The line returned is the one after the table, and the loop's own step then skips it;
            // in a report it is blank.
            i = builds_of(lines, i, heading, rates);
            continue;
        }
        if (line.rfind("| standard output, MB/s |", 0) != 0) continue;
        // The drains' columns come before pipedrain's ratio to cat.
        std::vector<std::string> names = cells(line);
        std::vector<std::string> drains;
        for (size_t c = 1; c < names.size() && names[c].find(" / ") == std::string::npos; ++c)
            drains.push_back(names[c]);
        // The first table settles the drains and their order. One with other columns is passed
        // over, since each row of mb_per_s is indexed by this one list.
        if (rates.drains.empty()) rates.drains = drains;
        if (drains != rates.drains) continue;
        for (i += 2; i < lines.size() && lines[i].rfind('|', 0) == 0; ++i) {
            std::vector<std::string> values = cells(lines[i]);
            // A full row has the output, the drains and the ratio to cat: six cells for four
            // drains. A shorter one ends the table before values is read out of range.
            if (values.size() <= drains.size() + 1) break;
            // outputs, mb_per_s, against_cat and against_builds grow together, one entry a row, so
            // one index serves them all. The entry for the builds starts empty, for builds_of() to
            // fill.
            rates.outputs.push_back(heading.empty() ? values[0] : values[0] + ", " + heading);
            std::vector<Spread> row;
            for (size_t d = 1; d <= drains.size(); ++d) row.push_back(spread_of(values[d]));
            rates.mb_per_s.push_back(std::move(row));
            rates.against_cat.push_back(values[drains.size() + 1]);
            rates.against_builds.emplace_back();
        }
    }
    return rates;
}

std::string chart(const Rates& rates) {
    // Horizontal bars: the drains' names on the left, each output a group under its name, every bar
    // on one scale with its figure at its end, and a line across each bar's interquartile range.
    // In pixels: the names' column, the longest bar, a bar, the space between two, an output's name,
    // the space after a group, the title, and a line of the legend.
    const int label_width = 110;
    const int bar_space = 560;
    const int bar = 16;
    const int gap = 4;
    // A second line under an output's name where the report compares pipedrain with other builds.
    const bool builds = std::any_of(rates.against_builds.begin(), rates.against_builds.end(),
                                    [](const std::vector<std::string>& b) { return !b.empty(); });
    // The space above a group's first bar: its name has its baseline at 15, and the line of the
    // builds, where there is one, at 31.
    const int heading = builds ? 38 : 22;
    const int group_gap = 14;
    const int top = 34;
    const int legend_line = 16;
    // The 130 past the longest bar leave room for the figure written at its end.
    const int width = label_width + bar_space + 130;
    // Starts at 1 so that x_of never divides by 0, even with no rates or only refused ones. The
    // upper quartiles count too, which keeps the lines across the bars within the scale.
    double highest = 1;
    for (const auto& row : rates.mb_per_s) {
        for (const Spread& rate : row) highest = std::max({highest, rate.median, rate.q3});
    }
    // With a highest rate of 4000, a rate of 1000 gives 110 + 1000 / 4000 * 560 = 250.
    auto x_of = [&](double rate) { return label_width + static_cast<int>(std::lround(rate / highest * bar_space)); };
    // Five drains without other builds make a group of 22 + 5 * 20 + 14 = 136 pixels.
    const int group = heading + static_cast<int>(rates.drains.size()) * (bar + gap) + group_gap;
    const int legend_top = top + static_cast<int>(rates.outputs.size()) * group;
    // What the drains are, each line at most as wide as the chart.
    std::vector<std::string> legend;
    for (const std::string& about : rates.legend) {
        std::string line;
        for (size_t start = 0; start < about.size();) {
            size_t end = std::min(about.find(' ', start), about.size());
            std::string word = about.substr(start, end - start);
            // Breaks at spaces, at 120 bytes a line, since the width of the drawn text isn't known
            // here. A longer word is not split but gets a line to itself.
            if (!line.empty() && line.size() + 1 + word.size() > 120) {
                legend.push_back(line);
                line.clear();
            }
            if (!line.empty()) line += ' ';
            line += word;
            start = end + 1;
        }
        // The loop stores a line only when the next word doesn't fit, so the last one is still to
        // be added.
        legend.push_back(line);
    }
    const int height = legend_top + static_cast<int>(legend.size() + 1) * legend_line + 8;
    std::string svg;
    append(svg,
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
           "font-family=\"sans-serif\" font-size=\"12\">\n"
           "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n"
           "<text x=\"8\" y=\"20\" font-size=\"14\" font-weight=\"bold\">Writer -&gt; FIFO -&gt; drain -&gt; "
           "standard output, MB/s: the median, and across it the interquartile range</text>\n",
           width, height, width, height, width, height);
    for (size_t o = 0; o < rates.outputs.size(); ++o) {
        int y = top + static_cast<int>(o) * group;
        append(svg, "<text x=\"8\" y=\"%d\" font-weight=\"bold\">into %s: pipedrain / cat %s</text>\n", y + 15,
               escaped(rates.outputs[o]).c_str(), escaped(rates.against_cat[o]).c_str());
        std::string against;
        for (const std::string& build : rates.against_builds[o])
            against += (against.empty() ? "" : ", ") + std::string("pipedrain / ") + build;
        if (!against.empty()) append(svg, "<text x=\"8\" y=\"%d\">%s</text>\n", y + 31, escaped(against).c_str());
        for (size_t d = 0; d < rates.drains.size(); ++d) {
            int bar_y = y + heading + static_cast<int>(d) * (bar + gap);
            const Spread& rate = rates.mb_per_s[o][d];
            append(svg, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", label_width - 6, bar_y + 12,
                   escaped(rates.drains[d]).c_str());
            // Has to come before any arithmetic on the rate, as the -1 that marks a refusal would
            // set the line left of the bars' start.
            if (rate.median < 0) {
                append(svg, "<text x=\"%d\" y=\"%d\" fill=\"#666\">(refused)</text>\n", label_width + 4, bar_y + 12);
                continue;
            }
            // At least one pixel, so that a very slow drain still shows.
            int length = std::max(1, x_of(rate.median) - label_width);
            const char* colour = d == 0 ? "#c0392b" : "#95a5a6";
            append(svg, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n", label_width, bar_y,
                   length, bar, colour);
            // The interquartile range: a line from q1 to q3 with a tick at each end.
            int q1 = x_of(rate.q1);
            int q3 = x_of(rate.q3);
            int mid = bar_y + bar / 2;
            // M moves the pen, H draws from q1 to q3 halfway down the bar, and each V draws a
            // tick, 10 pixels high in a bar of 16.
            append(svg,
                   "<path d=\"M%d %dH%dM%d %dV%dM%d %dV%d\" stroke=\"black\" stroke-width=\"1.5\" fill=\"none\"/>\n",
                   q1, mid, q3, q1, bar_y + 3, bar_y + bar - 3, q3, bar_y + 3, bar_y + bar - 3);
            // Placed after whichever reaches further right, the bar or its line, so that the
            // figure covers neither.
            append(svg, "<text x=\"%d\" y=\"%d\">%.0f</text>\n", std::max(q3, label_width + length) + 4, bar_y + 12,
                   rate.median);
        }
    }
    for (size_t l = 0; l < legend.size(); ++l) {
        // The baseline is the foot of a line's space, hence l + 1; the height above allows one
        // more line and 8 pixels below the last.
        append(svg, "<text x=\"8\" y=\"%d\" fill=\"#333\">%s</text>\n",
               legend_top + static_cast<int>(l + 1) * legend_line, escaped(legend[l]).c_str());
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace bench
