// The agent's targets files as one source of targets: a path or a glob (glob(3)) naming one
// or several files, each read by its name: .json, .yml and .yaml as file_sd groups
// (FileSd.h), any other as a targets file of lines (Targets.h). The files' directory is
// watched with inotify, so that the agent re-reads them when one is written, moved in or
// removed; a read that fails keeps the targets of the last one that worked, and the outcome is
// served as metrics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Targets.h"
#if KOVRIN_HAVE_METRICS
#include "Metrics.h"
#endif

class TargetFiles {
public:
    // pattern: a path or a glob; defaults: what a file's target leaves out.
    TargetFiles(std::string pattern, TargetEntry defaults);
    ~TargetFiles();
    TargetFiles(const TargetFiles&) = delete;
    TargetFiles& operator=(const TargetFiles&) = delete;

    // Reads every file the pattern names (in name order; a glob may name none) into *targets.
    // False, *targets untouched, with *error naming the file and the mistake, when a file
    // cannot be read or parsed, a path without a glob names no file, or two files list the
    // same host and port.
    bool read(std::vector<TargetEntry>* targets, std::string* error);

    // Watches the pattern's directory; the descriptor to wait on, or -1 when the system
    // refuses a watch (SIGHUP then re-reads, as before).
    int watch();
    // Reads what the watch descriptor holds; true when a file the pattern names was written,
    // moved in, moved away or removed.
    bool changed();

#if KOVRIN_HAVE_METRICS
    // kovrin_ping_targets_file_ok (1 while the last read worked, 0 after one that failed),
    // kovrin_ping_targets_file_reads_total and kovrin_ping_targets_file_errors_total.
    void metricsInto(kovrin_programs::MetricFamilies* families) const;
#endif

private:
    std::string pattern_;
    TargetEntry defaults_;
    int watch_ = -1;
    uint64_t reads_ = 0, errors_ = 0;
    bool ok_ = true;
};
