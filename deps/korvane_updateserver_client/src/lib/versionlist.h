// Reading the version server's answer: the channels of a Versions message as plain data.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace com::korvane::update {
class Versions;
}

using com::korvane::update::Versions;

struct VersionList {
  int32_t licenseAgreementId = 0;
  // Every channel name in message order, repeated names included.
  std::vector<std::string> channelNames;
  // Name -> (version number, version string); a repeated name keeps its first entry.
  std::map<std::string, std::pair<int32_t, std::string>> versions;

  // 0 when the name is absent.
  int32_t getVersionNumber(const std::string& name) const;
  // Empty when the name is absent.
  std::string getVersionString(const std::string& name) const;
};

// The version server's URL, built in when the program is configured.
std::string getVersionServerUrl();

// Parses length bytes at data as a Versions message into list.
// Returns 0 on success, 1 when data is null, 2 when the bytes are no valid Versions message
// (an empty buffer included: its required licenseAgreementId is missing). list is changed
// only on success.
int parseVersionList(const unsigned char* data, unsigned length, VersionList* list);

// Appends the channels of message to list.
void fillVersionList(VersionList* list, const Versions& message);
