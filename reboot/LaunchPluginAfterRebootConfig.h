// The launch bookkeeping files under the agent's client directory: the plug-in list the server
// sends, the launch counters, the launch switch and the plug-ins' run times. They are outside
// input: whatever a file holds, reading it gives a value the launch limits can work with, and a
// file that is not what it should be reads as absent. A counter or switch that is there but
// cannot be read allows no launch.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct PluginLaunchEntry {
  std::string strPluginName;
  std::string strPath;  // the plug-in program, relative to the agent's root
  int nCount;           // launches allowed
};

struct PluginRuntimeInfo {
  std::string strVersion;
  uint32_t nRunTime;
};

class CLaunchPluginAfterRebootConfig {
 public:
  // Read limits.
  static const uint64_t kPluginListLimit = 104857600;
  static const uint64_t kCounterLimit = 32;
  static const uint64_t kRuntimeDataLimit = 10240;

  // The entries of "/plugin_launch_config", in order. Entries lacking a member or with one of
  // the wrong type are left out, and so are those whose name is no safe file name or whose
  // path leaves the agent's root.
  static std::vector<PluginLaunchEntry> ReadPluginList();
  // The same for a JSON text (a reset message's content).
  static std::vector<PluginLaunchEntry> ParsePluginList(const std::string& strJson);

  // The launch count of a plug-in; 0 when the file is absent, empty or not a count, the largest
  // count when it is there but cannot be read (as the day's total).
  static int ReadPluginCount(const std::string& strPluginName);
  // Writes the count; the first time in the process also adds one to the total count.
  static bool WritePluginCount(const std::string& strPluginName, int nCount);

  static int ReadTotalCount();
  static bool AddTotalCount();
  // Removes the total count once its last write lies more than a day back; true when removed.
  static bool RollOverTotalCount();
  // Removes the total count; true when it is gone.
  static bool ClearTotalCount();

  // False while the launch switch file reads 1, or is there and cannot be read.
  static bool IsLaunchAllowed();
  // Switches launching off (writes the switch file) or on again (removes it).
  static bool SetLaunchSwitch();
  static bool ClearLaunchSwitch();

  // Stores a reset message's plug-in list and removes the listed plug-ins' counters; a list
  // without entries changes nothing.
  static void StorePluginList(const std::string& strJson);

  // "/plugin_runtime.data": plug-in name -> version and run time; entries not of that shape
  // are left out.
  static std::map<std::string, PluginRuntimeInfo> ReadPluginRuntimeData();

  // Whether a name can be a counter file's name next to the other bookkeeping files.
  static bool IsSafePluginName(const std::string& strPluginName);
  // The size of a regular file from its directory entry, for a file too long for its read
  // limit; false when there is no such file or its entry cannot be read.
  static bool GetFileSize(const std::string& strPath, uint64_t& nSize);
  static std::string PluginCountPath(const std::string& strPluginName);
};
