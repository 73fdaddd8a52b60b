// The bridge's configuration file: which machines it serves, each with its own program
// folder (its Ravonel.ini, its log), and where and to whom its metrics and health are
// served ([Metrics], see MetricsConfig.h).
//
//   [Bridge]
//   Machines   the machines' names, separated by commas (required): "M1,M2,M3"
//   Texts      the language text store; the texts shipped with the control when missing
//   Language   the language of the texts, 1031 German or 1033 English; 1033 when missing
//   Threads    the most control loops the machines are spread over, each on a thread of
//              its own (Placement.h), 1 to 16; the number of cores (at most 16) when missing
//
//   [Health]
//   PlcGraceSeconds  how long a machine's PLC or broker may fail before /healthz and the
//                    service manager's status count the machine as not healthy, 0 to 3600;
//                    5 when missing
//
//   [Machine M1]   one section per name in Machines
//   Number         the machine number handed to Init, -32768 to 32767 (required)
//   Current        the current machine handed to Init; 1 when missing
//   Designation    the machine designation handed to Init (required)
//   Folder         the machine's program folder (required). It holds the machine's
//                  Ravonel.ini, whose [DataServer] and [Plc] sections must each name their
//                  Kind: the bridge never chooses the simulated machine unasked.
//
//   [Metrics]      the endpoint: Listen, CertFile, KeyFile, UsersFile
//
// Relative folders and files are taken from the folder of the configuration file. Two
// machines may not share a folder (a folder reached through a symbolic link is the folder
// it leads to), nor a designation with a number. The file is read strictly: a section
// that is none of these, an unknown key, a key given twice and a section given twice are
// refused, each naming the file, the line, the section and the key.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "MetricsConfig.h"

namespace ravonel {
class System;
}

namespace ravonel::bridge {

inline constexpr const char* kBridgeSection = "Bridge";
inline constexpr const char* kMachineSectionPrefix = "Machine ";
inline constexpr const char* kHealthSection = "Health";
// The keys of each section of the bridge's file, read in Config.cpp.
inline constexpr std::string_view kBridgeKeys[] = {"Machines", "Listen", "Texts", "Language",
                                                   "Threads"};
inline constexpr std::string_view kMachineKeys[] = {"Number", "Current", "Designation", "Folder"};
inline constexpr std::string_view kMetricsKeys[] = {"Listen", "CertFile", "KeyFile", "UsersFile"};
inline constexpr std::string_view kHealthKeys[] = {"PlcGraceSeconds"};

// A configuration that cannot be used: what() is the one message naming the file, the
// section and the key; the bridge shows it, starts nothing and ends with status 2.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct MachineConfig {
    std::string name;  // the name in Machines: the label of its metrics and log lines
    std::int16_t number = 0;
    std::int16_t current = 1;
    std::string designation;
    std::string folder;   // absolute or relative to the configuration file
    std::string iniFile;  // FOLDER/Ravonel.ini
};

struct BridgeConfig {
    std::string file;
    MetricsConfig metrics;
    std::string texts;  // empty: the default store
    std::int32_t language = 1033;
    int plcGraceSeconds = 5;
    int threads = 1;  // the most control loops
    std::vector<MachineConfig> machines;
};

inline constexpr int kMostThreads = 16;
// Threads when the key is missing: the number of cores, 1 to kMostThreads.
int DefaultThreads();

// Reads and checks the configuration and, for each machine, that its Ravonel.ini exists
// and names the Kind of its data server and of its PLC. Raises ConfigError.
BridgeConfig ReadBridgeConfig(System& system, const std::string& file);

// `name` taken from the folder of the configuration `file` unless it is absolute.
std::string Beside(const std::string& file, const std::string& name);

// HOST:PORT of Listen; raises ConfigError naming `where`.
void ParseListen(const std::string& text, const std::string& where, std::string& host, int& port);

}  // namespace ravonel::bridge
