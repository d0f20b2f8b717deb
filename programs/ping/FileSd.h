// The agent's targets in the form of Prometheus' file-based service discovery (file_sd): a
// list of groups, each with "targets" (host:port texts) and "labels" (name: value), in JSON
// or in YAML. A group's labels are labels of its targets' series; the reserved ones (names
// that start with "__") are not exported, and those of the agent's own name (__kovrin_mode,
// __kovrin_interval, __kovrin_timeout, __kovrin_size, __kovrin_family, __kovrin_key_file) set
// the group's per-target options, read as the options of a targets line are.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Targets.h"

enum class FileSdFormat { json, yaml };

// The largest file_sd file read: a fleet's file is far smaller, and a file that keeps
// growing (a log written to the wrong place) is refused instead of read into memory.
const size_t FILE_SD_MAX_BYTES = size_t{16} * 1024 * 1024;

// Whether this build reads JSON (nlohmann-json found when it was configured).
bool fileSdReadsJson();
// Whether this build reads YAML (yaml-cpp found when it was configured).
bool fileSdReadsYaml();

// The file_sd format path's extension names (.json; .yml or .yaml), into *format; false for
// any other.
bool fileSdFormatOf(const std::string& path, FileSdFormat* format);

// Reads text, the content of a file_sd file in format called name, into *targets (replacing what it
// held only on success); defaults gives what a group leaves out. False with *error as
// "<name>:<line>:<column>: <reason>" when the text does not parse, or "<name>: group <n>:
// <reason>" (groups counted from 1) for a group that is not right: a label name that is not
// [a-zA-Z_][a-zA-Z0-9_]*, one of the agent's own (target, address, port, family, mode,
// direction, source, le), an unknown __kovrin_ label, a bad option value, a target that is
// not host, host:port or [IPv6]:port, or a host and port listed before (naming both groups).
bool parseFileSd(const std::string& text, FileSdFormat format, const std::string& name,
                 const TargetEntry& defaults, std::vector<TargetEntry>* targets,
                 std::string* error);

// Reads the file_sd file at path as parseFileSd does, read as key files and targets files are
// (readConfigFile: a regular file of at most FILE_SD_MAX_BYTES); "<path>: <reason>" when it
// cannot be read. Each target's file is "<path>: group <n>".
bool readFileSd(const std::string& path, const TargetEntry& defaults,
                std::vector<TargetEntry>* targets, std::string* error);
