/*
 * Decodes a version server answer into a VersionList: parseVersionList parses the bytes into a
 * temporary message, fillVersionList copies its channels out, and the getters look names up in the
 * map.
 */
#include "versionlist.h"

#include <climits>

#include "UpdateMessage.pb.h"
#include "kv_addresses.h"

namespace {
const std::string versionServerUrl = KV_VERSION_SERVER_URL;
}

int32_t VersionList::getVersionNumber(const std::string& name) const {
  auto it = versions.find(name);
  // A listed channel numbered 0 gives the same result as an absent one.
  return it == versions.end() ? 0 : it->second.first;
}

std::string VersionList::getVersionString(const std::string& name) const {
  auto it = versions.find(name);
  return it == versions.end() ? std::string() : it->second.second;
}

std::string getVersionServerUrl() { return versionServerUrl; }

int parseVersionList(const unsigned char* data, unsigned length, VersionList* list) {
  if (data == nullptr) return 1;
  // ParseFromArray takes an int size; a larger buffer can be no answer of ours.
  if (length > static_cast<unsigned>(INT_MAX)) return 2;
  // A local message keeps a partial parse out of list.
  Versions message;
  if (!message.ParseFromArray(data, static_cast<int>(length))) return 2;
  fillVersionList(list, message);
  return 0;
}

void fillVersionList(VersionList* list, const Versions& message) {
  list->licenseAgreementId = message.licenseagreementid();
  for (int i = 0; i < message.channels_size(); ++i) {
    const auto& channel = message.channels(i);
    list->channelNames.push_back(channel.name());
    // emplace never replaces an entry, so refilling a used list keeps old versions while
    // licenseAgreementId is overwritten and channelNames grows.
    list->versions.emplace(channel.name(),
                           std::make_pair(channel.version_number(), channel.version_string()));
  }
}
