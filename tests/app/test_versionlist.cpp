// The version server's Versions message: what parses, what fails, and what the version
// query makes of it.
#include <gtest/gtest.h>

#include <QByteArray>

#include <string>
#include <vector>

#include "UpdateMessage.pb.h"
#include "updatechecker.h"
#include "versionlist.h"

namespace {

// Feeds hand-written protobuf bytes to parseVersionList and checks its return code and the
// VersionList it fills. The table rows run through one parameterised test; separate tests cover
// lookup by name, unknown fields and integers at the edge of 32 bits. The last ones turn to
// UpdateChecker, which makes a hash of channel name to number and string, both as text, and picks
// an entry by channel index. The tests share no state but the constant table, so their order does
// not matter.
struct ParseCase {
  const char* name;
  // A channel's length byte must match its content. In 120d, 12 is field 2 with a length and 0d is
  // 13 bytes: 8 for the name, 2 for the number, 3 for the string. Dropping the string makes it 0a,
  // dropping the number 0b.
  const char* hex;
  int result;  // of parseVersionList
  // Compared only when result is 0; in failing rows the value is a filler.
  int license;
  // Compared in failing rows too, so a failed parse must leave no channel names behind.
  std::vector<std::string> names;
};

// Channel {name "stable", version_number 5, version_string "v"} is 0a06737461626c65 1005 1a0176.
const ParseCase kParses[] = {
    {"LicenseAloneHasNoChannels", "0801", 0, 1, {}},
    {"EmptyBufferLacksTheLicense", "", 2, 0, {}},
    {"ChannelWithoutLicense", "120d0a06737461626c6510051a0176", 2, 0, {}},
    {"OneChannel", "0801120d0a06737461626c6510051a0176", 0, 1, {"stable"}},
    {"FieldsInAnyOrder",
     "120d1a01761005"
     "0a06737461626c65"
     "0807",
     0,
     7,
     {"stable"}},
    {"ChannelWithoutVersionStringFailsAll", "0801120a0a06737461626c651005", 2, 0, {}},
    {"ChannelWithoutNumberFails", "0801120b0a06737461626c651a0176", 2, 0, {}},
    {"RepeatedNamesBothSurvive",
     "0801120d0a06737461626c6510051a0176120d0a06737461626c6510061a0177",
     0,
     1,
     {"stable", "stable"}},
    {"UnknownFieldInChannelIsKept", "0801120f0a06737461626c6510051a01764801", 0, 1, {"stable"}},
    {"LaterLicenseReplacesTheEarlier", "08010809", 0, 9, {}},
    {"TruncatedVarint", "08ff", 2, 0, {}},
    {"LengthBeyondTheData", "0801120d0a0673", 2, 0, {}},
    {"EndGroupWithoutGroup", "08010c", 2, 0, {}},
};

// GoogleTest finds this overload through the argument's type and prints the row's name for a
// failed case.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ParsesOrFailsLikeTheWireFormatSays) {
  const ParseCase& c = GetParam();
  const QByteArray bytes = QByteArray::fromHex(c.hex);
  VersionList list;
  // A non-null pointer even for no bytes: only a null pointer means "no data".
  const unsigned char empty = 0;
  const unsigned char* data =
      bytes.isEmpty() ? &empty : reinterpret_cast<const unsigned char*>(bytes.constData());
  ASSERT_EQ(parseVersionList(data, static_cast<unsigned>(bytes.size()), &list), c.result);
  EXPECT_EQ(list.channelNames, c.names);
  if (c.result == 0) {
    EXPECT_EQ(list.licenseAgreementId, c.license);
  }
}

// The row name becomes part of the test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Wire, ParseTest, ::testing::ValuesIn(kParses),
                         [](const auto& info) { return std::string(info.param.name); });

// The length of 4 shows that the null pointer alone decides: the code is 1, not the 2 that
// unparsable bytes give.
TEST(VersionListTest, NullDataIsNoData) {
  VersionList list;
  EXPECT_EQ(parseVersionList(nullptr, 4, &list), 1);
}

// The entries are 5 with "v" and 6 with "w", under one name. A name that is absent gives 0 and an
// empty string.
TEST(VersionListTest, FirstEntryOfARepeatedNameWins) {
  VersionList list;
  const QByteArray bytes =
      QByteArray::fromHex("0801120d0a06737461626c6510051a0176120d0a06737461626c6510061a0177");
  ASSERT_EQ(parseVersionList(reinterpret_cast<const unsigned char*>(bytes.constData()),
                             static_cast<unsigned>(bytes.size()), &list),
            0);
  EXPECT_EQ(list.getVersionNumber("stable"), 5);
  EXPECT_EQ(list.getVersionString("stable"), "v");
  EXPECT_EQ(list.getVersionNumber("beta"), 0);
  EXPECT_EQ(list.getVersionString("beta"), "");
}

// The extra bytes 4801 are field 9 as a varint of value 1, which raises the channel's length from
// 0d to 0f.
TEST(VersionListTest, UnknownFieldStaysInTheChannelsUnknownFields) {
  com::korvane::update::Versions message;
  const QByteArray bytes = QByteArray::fromHex("0801120f0a06737461626c6510051a01764801");
  ASSERT_TRUE(message.ParseFromArray(bytes.constData(), bytes.size()));
  ASSERT_EQ(message.channels_size(), 1);
  EXPECT_EQ(message.channels(0).unknown_fields().field_count(), 1);
}

TEST(VersionListTest, MinusOneTravelsAsTenBytesAndComesBack) {
  com::korvane::update::Versions message;
  // Without the license the message would be incomplete, and the parse below would return 2.
  message.set_licenseagreementid(1);
  auto* channel = message.add_channels();
  channel->set_name("stable");
  channel->set_version_number(-1);
  channel->set_version_string("x");
  std::string wire;
  ASSERT_TRUE(message.SerializeToString(&wire));
  const QByteArray hex = QByteArray::fromStdString(wire).toHex();
  // 10 is the tag of field 2. A negative int32 is sign-extended to 64 bits, so -1 takes nine ff
  // bytes of 7 bits each and a final 01 for the last bit.
  EXPECT_TRUE(hex.contains("10ffffffffffffffffff01")) << hex.constData();

  VersionList list;
  ASSERT_EQ(parseVersionList(reinterpret_cast<const unsigned char*>(wire.data()),
                             static_cast<unsigned>(wire.size()), &list),
            0);
  EXPECT_EQ(list.getVersionNumber("stable"), -1);
  // The query reads the number as unsigned 32 bits.
  const UpdateVersions versions = UpdateChecker::parseVersions(QByteArray::fromStdString(wire));
  EXPECT_EQ(versions.value(QStringLiteral("stable")).first, QStringLiteral("4294967295"));
}

// In 8780808010 the first byte gives 7 and the last gives 16 shifted left by 28, which is 2^32.
// The parse succeeds and drops that high part.
TEST(VersionListTest, Int32KeepsTheLowBitsOfALargerVarint) {
  // 2^32 + 7 as a varint: the int32 field keeps 7.
  const QByteArray bytes = QByteArray::fromHex(
      "0887808080"
      "10");
  VersionList list;
  ASSERT_EQ(parseVersionList(reinterpret_cast<const unsigned char*>(bytes.constData()),
                             static_cast<unsigned>(bytes.size()), &list),
            0);
  EXPECT_EQ(list.licenseAgreementId, 7);
}

// The entry stored as "Alpha" is not returned for index 2, as case counts. Indexes 3 and -1 give
// an empty pair too.
TEST(VersionCheckerTest, PicksTheChannelByItsExactName) {
  UpdateVersions versions;
  versions[QStringLiteral("stable")] = qMakePair(QStringLiteral("5"), QStringLiteral("a"));
  versions[QStringLiteral("beta")] = qMakePair(QStringLiteral("6"), QStringLiteral("b"));
  versions[QStringLiteral("Alpha")] = qMakePair(QStringLiteral("7"), QStringLiteral("c"));
  EXPECT_EQ(UpdateChecker::versionForChannel(versions, 0).first, QStringLiteral("5"));
  EXPECT_EQ(UpdateChecker::versionForChannel(versions, 1).second, QStringLiteral("b"));
  EXPECT_TRUE(UpdateChecker::versionForChannel(versions, 2).first.isEmpty());
  EXPECT_TRUE(UpdateChecker::versionForChannel(versions, 3).first.isEmpty());
  EXPECT_TRUE(UpdateChecker::versionForChannel(versions, -1).first.isEmpty());
}

// The three inputs are no bytes, a varint cut off after its first byte, and a valid message
// without channels. The hash alone does not tell them apart.
TEST(VersionCheckerTest, AnswerThatIsNoMessageGivesAnEmptyHash) {
  EXPECT_TRUE(UpdateChecker::parseVersions(QByteArray()).isEmpty());
  EXPECT_TRUE(UpdateChecker::parseVersions(QByteArray::fromHex("ff")).isEmpty());
  EXPECT_TRUE(UpdateChecker::parseVersions(QByteArray::fromHex("0801")).isEmpty());
}

}  // namespace
