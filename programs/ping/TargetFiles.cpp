// The agent's targets files (TargetFiles.h).
#include "TargetFiles.h"

#include <fnmatch.h>
#include <glob.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "FileSd.h"

namespace {

// The directory part of path ("." when it has none) and its last part.
std::pair<std::string, std::string> splitPath(const std::string& path) {
    // "/etc/a.json" gives "/etc" and "a.json", "/a.json" gives "/" and "a.json", and "a.json"
    // gives "." and "a.json".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// These characters decide how a pattern that names nothing is treated: with one of them it is an
// empty list, without them the path is opened as it stands and a missing file is an error.
bool hasGlob(const std::string& text) { return text.find_first_of("*?[") != std::string::npos; }

}  // namespace

TargetFiles::TargetFiles(std::string pattern, TargetEntry defaults)
    : pattern_(std::move(pattern)), defaults_(std::move(defaults)) {}

TargetFiles::~TargetFiles() {
    if (watch_ >= 0) close(watch_);
}

// Gathers the targets of all files first and replaces *targets only when every file was read and
// no target clashes. One bad file therefore fails the whole read and the caller keeps its earlier
// list.
bool TargetFiles::read(std::vector<TargetEntry>* targets, std::string* error) {
    // Counted before anything can fail, so that the reads total includes the failed ones.
    ++reads_;
    std::vector<std::string> paths;
    if (hasGlob(pattern_)) {
        glob_t found = {};
        // GLOB_ERR makes a directory that cannot be read an error, where glob would otherwise pass
        // over it and return a shorter list.
        const int status = glob(pattern_.c_str(), GLOB_ERR, nullptr, &found);
        if (status == 0)
            for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
        globfree(&found);
        // GLOB_NOMATCH is no failure: paths stays empty and the read succeeds with no targets.
        if (status != 0 && status != GLOB_NOMATCH) {
            *error = pattern_ + ": cannot be listed";
            ++errors_;
            ok_ = false;
            return false;
        }
    } else {
        paths.push_back(pattern_);
    }
    std::vector<TargetEntry> all;
    // Runs parallel to all: fileOf[i] is the index in paths of the file that gave all[i], needed
    // to name the earlier file when a target is listed twice.
    std::vector<size_t> fileOf;
    for (size_t p = 0; p < paths.size(); ++p) {
        std::vector<TargetEntry> read;
        FileSdFormat format = FileSdFormat::json;
        // The file's name picks the reader; format is filled in by the call but not used after it.
        bool ok = fileSdFormatOf(paths[p], &format)
                      ? readFileSd(paths[p], defaults_, &read, error)
                      : readTargetsFile(paths[p].c_str(), defaults_, &read, error);
        // Compares this file's targets with those of the files before it, not with each other, as
        // they join all only afterwards. Both loops stop at the first clash, so *error names that
        // one.
        for (size_t r = 0; ok && r < read.size(); ++r)
            for (size_t i = 0; ok && i < all.size(); ++i)
                if (all[i].sameTarget(read[r])) {
                    *error = paths[p] + ": '" + read[r].host + "' port " +
                             std::to_string(read[r].port) + " is listed already, in " +
                             paths[fileOf[i]];
                    ok = false;
                }
        if (!ok) {
            ++errors_;
            ok_ = false;
            return false;
        }
        all.insert(all.end(), read.begin(), read.end());
        fileOf.insert(fileOf.end(), read.size(), p);
    }
    *targets = std::move(all);
    ok_ = true;
    return true;
}

int TargetFiles::watch() {
    // A later call returns the descriptor already open rather than adding a second watch.
    if (watch_ >= 0) return watch_;
    // Non-blocking because changed() reads until nothing is left; a blocking descriptor would make
    // its last read wait for the next event.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return -1;
    // The directory, not the file: an editor or a generator that writes a new file and
    // renames it over the old one replaces the file a watch of its own would follow.
    const std::string directory = splitPath(pattern_).first;
    if (inotify_add_watch(fd, directory.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
        // watch_ is still -1 here, so changed() reports nothing and a later call to watch() tries
        // again.
        close(fd);
        return -1;
    }
    watch_ = fd;
    return watch_;
}

// Empties the queue before it answers, even after a match, so several events waiting together lead
// to one true and not to one re-read each.
bool TargetFiles::changed() {
    if (watch_ < 0) return false;
    // Events name a file without its directory, so only the pattern's last part is compared.
    // FNM_PERIOD keeps to glob's rule for hidden files: "*.json" does not match ".new.json".
    const std::string name = splitPath(pattern_).second;
    bool matched = false;
    alignas(struct inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(watch_, buffer, sizeof buffer);
        // Ends the loop on an empty queue, which a non-blocking read reports as -1, and on any
        // other failed read too.
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            // A queue that overflowed lost events: whatever changed is read again.
            if ((event->mask & IN_Q_OVERFLOW) != 0 ||
                (event->len > 0 && fnmatch(name.c_str(), event->name, FNM_PERIOD) == 0))
                matched = true;
            // Events vary in length: the fixed struct is followed by len bytes of name, padding
            // included, so the next one starts after both.
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
    return matched;
}

#if KOVRIN_HAVE_METRICS
// Values come from the counters read() keeps. Before the first read the gauge is 1, as ok_ starts
// true.
void TargetFiles::metricsInto(kovrin_programs::MetricFamilies* families) const {
    using kovrin_programs::addSample;
    using kovrin_programs::makeFamily;
    using prometheus::MetricType;
    auto ok = makeFamily("kovrin_ping_targets_file_ok",
                         "1 while the last read of the targets files worked; 0 after one that "
                         "failed (the targets of the last good read are kept).",
                         MetricType::Gauge);
    addSample(ok, {}, ok_ ? 1 : 0);
    auto reads =
        makeFamily("kovrin_ping_targets_file_reads_total",
                   "Reads of the targets files, the first and every re-read.", MetricType::Counter);
    addSample(reads, {}, static_cast<double>(reads_));
    auto errors = makeFamily("kovrin_ping_targets_file_errors_total",
                             "Reads of the targets files that failed (a file that could not be "
                             "read or parsed, or a target listed twice).",
                             MetricType::Counter);
    addSample(errors, {}, static_cast<double>(errors_));
    // The list holds pointers because the elements of an initializer list are const: families
    // listed by value would be copied, not moved.
    for (auto* family : {&ok, &reads, &errors}) families->push_back(std::move(*family));
}
#endif  // KOVRIN_HAVE_METRICS
