// The agent's targets as file_sd groups (FileSd.h).
#include "FileSd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#ifdef KOVRIN_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

#ifdef KOVRIN_HAVE_YAML
#include <yaml-cpp/yaml.h>
#endif

#include "PingOptions.h"
#include "ProgramCommon.h"

namespace {

// One group as read, before its labels are checked: its targets and labels in file order.
struct Group {
    std::vector<std::string> targets;
    std::vector<std::pair<std::string, std::string>> labels;
};

// A text that does not parse: where (1-based) and why.
struct ParseFailure {
    long line = 0, column = 0;
    std::string reason;
};

// The labels that the agent's families carry themselves: a group's label of one of these
// names would give a series two values for it.
const char* const kOwnLabels[] = {"target", "address",   "port",   "family",
                                  "mode",   "direction", "source", "le"};

// The __kovrin_ labels and the option of a targets line each stands for ("" for the mode,
// whose values are words).
const struct {
    const char* label;
    const char* option;
} kOptionLabels[] = {
    {"__kovrin_mode", ""},   {"__kovrin_interval", "-i"}, {"__kovrin_timeout", "-W"},
    {"__kovrin_size", "-s"}, {"__kovrin_family", ""},     {"__kovrin_key_file", "--key-file"},
};

bool validLabelName(const std::string& name) {
    if (name.empty() || !(isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (const char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// The line and column (from 1) of byte offset in text, into *failure.
void placeFailure(const std::string& text, size_t offset, ParseFailure* failure) {
    offset = std::min(offset, text.size());
    failure->line = 1 + std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n');
    const size_t lineStart = offset == 0 ? std::string::npos : text.rfind('\n', offset - 1);
    failure->column =
        static_cast<long>(offset - (lineStart == std::string::npos ? 0 : lineStart + 1)) + 1;
}

#ifdef KOVRIN_HAVE_JSON
// JSON: nlohmann's parser; its byte offset is that of the character it stopped at.
bool groupsFromJson(const std::string& text, std::vector<Group>* groups, ParseFailure* failure) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        placeFailure(text, e.byte > 0 ? e.byte - 1 : 0, failure);
        const std::string what = e.what();
        const size_t colon = what.find(": ");
        failure->reason = colon == std::string::npos ? what : what.substr(colon + 2);
        return false;
    }
    if (!doc.is_array()) {
        failure->reason = "a file_sd file is a list of groups";
        failure->line = failure->column = 1;
        return false;
    }
    for (size_t g = 0; g < doc.size(); ++g) {
        const nlohmann::json& item = doc[g];
        const std::string where = "group " + std::to_string(g + 1) + ": ";
        if (!item.is_object()) {
            failure->reason = where + "a group is an object with targets and labels";
            return false;
        }
        Group group;
        for (const auto& member : item.items()) {
            if (member.key() == "targets") {
                if (!member.value().is_array()) {
                    failure->reason = where + "targets is a list of strings";
                    return false;
                }
                for (const auto& t : member.value()) {
                    if (!t.is_string()) {
                        failure->reason = where + "targets is a list of strings";
                        return false;
                    }
                    group.targets.push_back(t.get<std::string>());
                }
            } else if (member.key() == "labels") {
                if (!member.value().is_object()) {
                    failure->reason = where + "labels is an object of strings";
                    return false;
                }
                for (const auto& label : member.value().items()) {
                    if (!label.value().is_string()) {
                        failure->reason = where + "label '" + label.key() + "' is not a string";
                        return false;
                    }
                    group.labels.emplace_back(label.key(), label.value().get<std::string>());
                }
            } else {
                failure->reason = where + "unknown key '" + member.key() + "'";
                return false;
            }
        }
        groups->push_back(std::move(group));
    }
    return true;
}
#endif

#ifdef KOVRIN_HAVE_YAML
// YAML: yaml-cpp's parser; its marks count from 0.
bool groupsFromYaml(const std::string& text, std::vector<Group>* groups, ParseFailure* failure) {
    YAML::Node doc;
    try {
        doc = YAML::Load(text);
    } catch (const YAML::ParserException& e) {
        failure->line = e.mark.line + 1;
        failure->column = e.mark.column + 1;
        failure->reason = e.msg;
        return false;
    }
    // An empty file is an empty list, as Prometheus takes it.
    if (doc.IsNull()) return true;
    if (!doc.IsSequence()) {
        failure->reason = "a file_sd file is a list of groups";
        failure->line = doc.Mark().line + 1;
        failure->column = doc.Mark().column + 1;
        return false;
    }
    for (size_t g = 0; g < doc.size(); ++g) {
        const YAML::Node item = doc[g];
        const std::string where = "group " + std::to_string(g + 1) + ": ";
        if (!item.IsMap()) {
            failure->reason = where + "a group is a map with targets and labels";
            return false;
        }
        Group group;
        for (const auto& member : item) {
            const std::string key = member.first.IsScalar() ? member.first.Scalar() : "";
            const YAML::Node& value = member.second;
            if (key == "targets") {
                if (!value.IsSequence() && !value.IsNull()) {
                    failure->reason = where + "targets is a list of strings";
                    return false;
                }
                for (const auto& t : value) {
                    if (!t.IsScalar()) {
                        failure->reason = where + "targets is a list of strings";
                        return false;
                    }
                    group.targets.push_back(t.Scalar());
                }
            } else if (key == "labels") {
                if (!value.IsMap() && !value.IsNull()) {
                    failure->reason = where + "labels is a map of strings";
                    return false;
                }
                for (const auto& label : value) {
                    if (!label.first.IsScalar() || !label.second.IsScalar()) {
                        failure->reason = where + "labels is a map of strings";
                        return false;
                    }
                    group.labels.emplace_back(label.first.Scalar(), label.second.Scalar());
                }
            } else {
                failure->reason = where;
                failure->reason += "unknown key '" + key + "'";
                return false;
            }
        }
        groups->push_back(std::move(group));
    }
    return true;
}
#endif

// The per-target options that a group's __kovrin_ labels give, as the words of a targets
// line after its host and port (words); or, with ok false, the mistake naming the label.
struct OptionWords {
    bool ok = true;
    std::string words, error;
};

OptionWords optionWords(const std::vector<std::pair<std::string, std::string>>& labels) {
    OptionWords out;
    const auto refuse = [&out](std::string why) {
        out.ok = false;
        out.error = std::move(why);
        return out;
    };
    for (const auto& label : labels) {
        if (label.first.compare(0, 9, "__kovrin_") != 0) continue;
        const auto* known = std::find_if(std::begin(kOptionLabels), std::end(kOptionLabels),
                                         [&](const auto& o) { return label.first == o.label; });
        if (known == std::end(kOptionLabels)) return refuse("unknown label '" + label.first + "'");
        const std::string& value = label.second;
        // The words are read back by the targets line's reader: a value is one word.
        if (value.empty() || value.find_first_of(" \t\r\n#") != std::string::npos)
            return refuse("label '" + label.first + "' needs one word, not '" + value + "'");
        if (label.first == "__kovrin_mode") {
            if (value != "echo" && value != "stamp")
                return refuse("label '__kovrin_mode' is echo or stamp, not '" + value + "'");
            if (value == "stamp") out.words += " --stamp";
        } else if (label.first == "__kovrin_family") {
            if (value != "4" && value != "6")
                return refuse("label '__kovrin_family' is 4 or 6, not '" + value + "'");
            out.words += " -";
            out.words += value;
        } else {
            out.words += ' ';
            out.words += known->option;
            out.words += ' ';
            out.words += value;
        }
    }
    return out;
}

// The targets of group (number, from 0) into *targets with its exported labels; (*groupOf)[i]
// is the group that listed (*targets)[i].
bool addGroup(const std::string& name, const Group& group, size_t number,
              const TargetEntry& defaults, std::vector<TargetEntry>* targets,
              std::vector<size_t>* groupOf, std::string* error) {
    std::vector<std::pair<std::string, std::string>> exported;
    for (const auto& label : group.labels) {
        const std::string& name = label.first;
        if (!validLabelName(name)) {
            *error = "label name '" + name + "' is not [a-zA-Z_][a-zA-Z0-9_]*";
            return false;
        }
        for (const char* own : kOwnLabels)
            if (name == own) {
                *error = "label '" + name + "' is one of the agent's own";
                return false;
            }
        for (const auto& other : exported)
            if (other.first == name) {
                *error = "label '" + name + "' is given twice";
                return false;
            }
        if (name.compare(0, 2, "__") != 0) exported.push_back(label);
    }
    std::sort(exported.begin(), exported.end());
    const OptionWords options = optionWords(group.labels);
    if (!options.ok) {
        *error = options.error;
        return false;
    }
    for (const std::string& text : group.targets) {
        const HostPortText found = findHostPort(text.c_str());
        if (found.result != HostPortText::ok || found.hostLength == 0 ||
            text.find_first_of(" \t\r\n#") != std::string::npos) {
            *error = "target '" + text + "' is not host, host:port or [IPv6]:port";
            return false;
        }
        const bool bracketed = text[0] == '[';
        const std::string host =
            bracketed ? text.substr(1, found.hostLength - 2) : text.substr(0, found.hostLength);
        std::string line = host;
        if (found.port != nullptr) {
            line += ' ';
            line += found.port;
        }
        line += options.words;
        TargetEntry entry;
        if (host[0] == '-' || !parseTargetLine(line, defaults, &entry, error)) {
            *error = "target '" + text + "': " + (error->empty() ? "bad host" : *error);
            return false;
        }
        entry.labels = exported;
        entry.file = name + ": group " + std::to_string(number + 1);
        entry.line = 0;
        for (size_t i = 0; i < targets->size(); ++i)
            if ((*targets)[i].sameTarget(entry)) {
                *error = "target '" + text + "' is listed already, in group " +
                         std::to_string((*groupOf)[i] + 1);
                return false;
            }
        targets->push_back(std::move(entry));
        groupOf->push_back(number);
    }
    return true;
}

}  // namespace

bool fileSdReadsJson() {
#ifdef KOVRIN_HAVE_JSON
    return true;
#else
    return false;
#endif
}

bool fileSdReadsYaml() {
#ifdef KOVRIN_HAVE_YAML
    return true;
#else
    return false;
#endif
}

bool fileSdFormatOf(const std::string& path, FileSdFormat* format) {
    const auto endsWith = [&](const char* end) {
        const size_t n = strlen(end);
        return path.size() > n && path.compare(path.size() - n, n, end) == 0;
    };
    if (endsWith(".json")) {
        *format = FileSdFormat::json;
        return true;
    }
    if (endsWith(".yml") || endsWith(".yaml")) {
        *format = FileSdFormat::yaml;
        return true;
    }
    return false;
}

bool parseFileSd(const std::string& text, FileSdFormat format, const std::string& name,
                 const TargetEntry& defaults, std::vector<TargetEntry>* targets,
                 std::string* error) {
    std::vector<Group> groups;
    ParseFailure failure;
    bool parsed = false;
    if (format == FileSdFormat::json) {
#ifdef KOVRIN_HAVE_JSON
        parsed = groupsFromJson(text, &groups, &failure);
#else
        *error = name + ": this build reads no JSON (configured without nlohmann-json); " +
                 (fileSdReadsYaml() ? "use YAML" : "use a targets file of lines");
        return false;
#endif
    } else {
#ifdef KOVRIN_HAVE_YAML
        parsed = groupsFromYaml(text, &groups, &failure);
#else
        *error = name + ": this build reads no YAML (configured without yaml-cpp); " +
                 (fileSdReadsJson() ? "use JSON" : "use a targets file of lines");
        return false;
#endif
    }
    if (!parsed) {
        *error = name + ":" +
                 (failure.line > 0
                      ? std::to_string(failure.line) + ":" + std::to_string(failure.column) + ": "
                      : " ") +
                 failure.reason;
        return false;
    }
    std::vector<TargetEntry> read;
    std::vector<size_t> groupOf;
    for (size_t g = 0; g < groups.size(); ++g)
        if (!addGroup(name, groups[g], g, defaults, &read, &groupOf, error)) {
            *error = name + ": group " + std::to_string(g + 1) + ": " + *error;
            return false;
        }
    *targets = std::move(read);
    return true;
}

bool readFileSd(const std::string& path, const TargetEntry& defaults,
                std::vector<TargetEntry>* targets, std::string* error) {
    FileSdFormat format = FileSdFormat::json;
    if (!fileSdFormatOf(path, &format)) {
        *error = path + ": a file_sd file ends in .json, .yml or .yaml";
        return false;
    }
    const std::string text =
        kovrin_programs::readConfigFile(path.c_str(), FILE_SD_MAX_BYTES, error);
    if (!error->empty()) return false;
    return parseFileSd(text, format, path, defaults, targets, error);
}
