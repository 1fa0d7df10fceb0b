// Discovery, the port registry and the mapping file, against emulated
// adapters reporting the ids 1000, 2000 and 1000.
#include "device_fixture.h"
// (keep first)

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "api/error_codes.h"
#include "api/last_error.h"
#include "device/port_registry.h"

namespace lodera::test {
namespace {

using Ports = std::vector<std::pair<int, std::string>>;

// Flattens the enumeration to number and name pairs, so that one comparison checks ports, names
// and their order together.
Ports Collected() {
  Ports ports;
  for (const EnumeratedPort& port : PortRegistry_Collect())
    ports.emplace_back(port.port, port.name);
  return ports;
}

// Ids that match nothing are left out rather than reported, and the result keeps the order in
// which the ids were asked. Each pair is the id followed by the port it selects.
std::vector<std::pair<std::uint32_t, std::uint32_t>> IdsFound(
    std::initializer_list<std::uint32_t> ids) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
  for (std::uint32_t id : ids) {
    std::uint32_t port = 0;
    if (PortRegistry_FindId(id, port)) found.emplace_back(id, port);
  }
  return found;
}

// One registry hold for the length of a test step.
class Hold {
 public:
  // Whether this hold starts discovery depends on the holds already alive: only the first one
  // does, so tests scope their holds with braces.
  Hold() : ok_(PortRegistry_Open() == RegistryOpen::kOpened) {}
  // Releases even when the open did not succeed. After a mapping syntax error the ports can still
  // be enumerated, so a failed open needs its release as well.
  ~Hold() { PortRegistry_Release(); }
  // A copy would release twice for a single open and end the registry under a hold that is still
  // alive.
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

class RegistryTest : public DeviceTest {
 protected:
  // The third adapter repeats the first one's id on purpose, to exercise the fallback to the port
  // number.
  void SetUp() override { StartAdapters({"id=1000", "id=2000", "id=1000"}); }
};

TEST_F(RegistryTest, NumbersAdaptersInDiscoveryOrder) {
  EXPECT_TRUE(Collected().empty()) << "no registry before the first hold";
  {
    Hold hold;
    ASSERT_TRUE(hold.ok());
    // Ends the test here if the third port is missing, since its entry is dereferenced below.
    ASSERT_NE(PortRegistry_FindPort(2), nullptr);
    EXPECT_EQ(PortRegistry_FindPort(0)->adapter_id, 1000u);
    EXPECT_EQ(PortRegistry_FindPort(1)->adapter_id, 2000u);
    EXPECT_EQ(PortRegistry_FindPort(2)->adapter_id, 2u) << "a repeated id gives the port number";
    EXPECT_EQ(PortRegistry_FindPort(0)->device_path, DevicePath("tovik00"));
    EXPECT_EQ(PortRegistry_FindPort(3), nullptr);
    // Numbers 0 to 2 select ports directly, while 3, 31 and 32 match nothing. Id 1000 leads to
    // port 0, the first of the two adapters reporting it.
    EXPECT_EQ(IdsFound({0, 1, 2, 3, 31, 32, 1000, 2000}),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                  {0, 0}, {1, 1}, {2, 2}, {1000, 0}, {2000, 1}}));
    EXPECT_EQ(Collected(),
              (Ports{{0, "USB SPI (1000)"}, {1, "USB SPI (2000)"}, {2, "USB SPI (2)"}}));
    // Each adapter was asked its id once.
    EXPECT_EQ(CountRequests("03 00 06 00 00 07 00", "tovik02"), 1);
    {
      Hold second;  // later holds count only
      EXPECT_TRUE(second.ok());
    }
    EXPECT_EQ(CountRequests("03 00 06 00 00 07 00", "tovik02"), 1);
    EXPECT_NE(PortRegistry_FindPort(0), nullptr) << "the registry outlives an inner release";
  }
  EXPECT_EQ(PortRegistry_FindPort(0), nullptr);
  EXPECT_TRUE(Collected().empty());
}

// With tovik01 gone, tovik02 moves up to port 1. Its id 1000 is still a repeat, so its name shows
// 1 instead of the 2 it has when all three are present.
TEST_F(RegistryTest, NextFirstHoldDiscoversAfresh) {
  Control("unplug tovik01");
  {
    Hold hold;
    EXPECT_EQ(Collected(), (Ports{{0, "USB SPI (1000)"}, {1, "USB SPI (1)"}}));
  }
  Control("replug tovik01");
  Hold hold;
  EXPECT_EQ(Collected(), (Ports{{0, "USB SPI (1000)"}, {1, "USB SPI (2000)"}, {2, "USB SPI (2)"}}));
}

// Starts its own emulator because it needs other ids than the fixture's: one below 32, one whose
// query fails and one ordinary.
TEST(RegistryAnswers, AdapterThatDoesNotAnswerKeepsItsPortNumber) {
  TestEnvironment env;
  auto emu = StartEmulator(env, {"id=5", "id=3000", "id=1000"});
  ASSERT_NE(emu, nullptr);
  // The stall has to outlast the id query's time-out; otherwise tovik01 would answer 3000 and
  // neither the error nor the fallback name would appear.
  ASSERT_EQ(emu->Control("stall tovik01 1300"), "ok");
  ClearLastError();
  {
    Hold hold;
    EXPECT_TRUE(hold.ok()) << "a silent adapter does not fail the open";
    // The open succeeds and yet leaves an error behind, so a last error alone does not mean that
    // the hold failed.
    const LastErrorView error = ReadLastError();
    EXPECT_EQ(error.code, kErrDriverIo);
    EXPECT_NE(std::string(error.message).find("Driver IO timed out"), std::string::npos);
    EXPECT_EQ(Collected(), (Ports{{0, "USB SPI (0)"}, {1, "USB SPI (1)"}, {2, "USB SPI (1000)"}}))
        << "ids below 32 and failed queries give the port number";
    std::uint32_t port = 0;
    EXPECT_FALSE(PortRegistry_FindId(5, port)) << "id 5 is a port number, and port 5 is absent";
    EXPECT_FALSE(PortRegistry_FindId(3000, port));
  }
  ASSERT_EQ(emu->Control("stall tovik01 0"), "ok");
}

// One mapping file each: its text, the line of the syntax error (0: none),
// and the port numbers then enumerated.
struct MappingCase {
  const char* name;
  std::string text;
  int error_line;
  Ports ports;
};

// The enumeration with no mapping applied. It is also expected after a syntax error, even when
// earlier lines were valid: "0=2000" followed by "32=1000" leaves port 0 at 1000.
const Ports kDiscovered{{0, "USB SPI (1000)"}, {1, "USB SPI (2000)"}, {2, "USB SPI (2)"}};

std::vector<MappingCase> MappingCases() {
  const std::string pad62(60, ' ');  // "0=" + 60 blanks = 62 characters
  // Each line reads port=id, and an id may also be a discovered port number. In "1=999", "0=1" the
  // first line removes port 1, yet the second still finds the adapter discovered there, so port 0
  // becomes 2000. "0=2000" plus 57 blanks is 63 characters, which leaves the line break to be read
  // as an empty second line.
  return {
      {"swap",
       "0=2000\n1=1000\n",
       0,
       {{0, "USB SPI (2000)"}, {1, "USB SPI (1000)"}, {2, "USB SPI (2)"}}},
      {"no port before equals means 0",
       "=2000\n",
       0,
       {{0, "USB SPI (2000)"}, {1, "USB SPI (2000)"}, {2, "USB SPI (2)"}}},
      {"blanks before port and id",
       "  \t2= 1000\n",
       0,
       {{0, "USB SPI (1000)"}, {1, "USB SPI (2000)"}, {2, "USB SPI (1000)"}}},
      {"trailing text and no final break",
       "2=2000 adapter B",
       0,
       {{0, "USB SPI (1000)"}, {1, "USB SPI (2000)"}, {2, "USB SPI (2000)"}}},
      {"new port number",
       "7=2\n",
       0,
       {{0, "USB SPI (1000)"}, {1, "USB SPI (2000)"}, {2, "USB SPI (2)"}, {7, "USB SPI (2)"}}},
      {"unknown id selects nothing", "1=999\n", 0, {{0, "USB SPI (1000)"}, {2, "USB SPI (2)"}}},
      {"lines consult the discovered map",
       "1=999\n0=1\n",
       0,
       {{0, "USB SPI (2000)"}, {2, "USB SPI (2)"}}},
      {"later line wins",
       "2=1000\n2=2000\n",
       0,
       {{0, "USB SPI (1000)"}, {1, "USB SPI (2000)"}, {2, "USB SPI (2000)"}}},
      {"62 characters and a break",
       "2=" + std::string(60, '0') + "\n",
       0,
       {{0, "USB SPI (1000)"}, {1, "USB SPI (2000)"}, {2, "USB SPI (1000)"}}},
      {"empty file", "", 0, kDiscovered},
      {"port 32", "0=2000\n32=1000\n", 2, kDiscovered},
      {"blank before equals", "1 =1000\n", 1, kDiscovered},
      {"blank line", "0=2000\n\n1=1000\n", 2, kDiscovered},
      {"comment", "# ports\n0=2000\n", 1, kDiscovered},
      {"blank then equals", " =2000\n", 1, kDiscovered},
      {"63 characters read as two lines", "0=2000" + std::string(57, ' ') + "\n", 2, kDiscovered},
      {"64 characters: the rest is a line", "0=2000" + pad62 + "xx\n1=1000\n", 2, kDiscovered},
  };
}

TEST_F(RegistryTest, MappingFileGrammar) {
  for (const MappingCase& c : MappingCases()) {
    SCOPED_TRACE(c.name);
    // Written before the hold, because the file is read when the first hold opens the registry.
    // The hold ends with each round, so the next case starts from a fresh discovery.
    env_.WriteDocument("tovikmap.txt", c.text);
    // Without this, the error of an earlier case could fail the check for code 0 in a case that
    // succeeds.
    ClearLastError();
    Hold hold;
    EXPECT_EQ(hold.ok(), c.error_line == 0);
    EXPECT_EQ(Collected(), c.ports);
    if (c.error_line != 0) {
      EXPECT_EQ(ReadLastError().code, kErrNoDevice);
      EXPECT_EQ(std::string(ReadLastError().message),
                "Mapping file " + env_.documents_dir() +
                    "/tovikmap.txt syntax error on line: " + std::to_string(c.error_line) + "\n");
    } else {
      EXPECT_EQ(ReadLastError().code, 0) << ReadLastError().message;
    }
    // Adapter ids keep selecting their adapters whatever the file says.
    EXPECT_EQ(IdsFound({1000, 2000}),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1000, 0}, {2000, 1}}));
  }
}

TEST_F(RegistryTest, MappingFileInTheCurrentDirectoryAndItsDisplayName) {
  // A folder whose name looks like a format must come out as it is.
  const std::string folder = env_.root() + "/docs%s%n";
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  const char* previous = std::getenv("LODERA_COMMON_DOCUMENTS");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = previous != nullptr ? previous : "";
  setenv("LODERA_COMMON_DOCUMENTS", folder.c_str(), 1);
  {
    FILE* file = std::fopen((folder + "/tovikmap.txt").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("0=1\nx\n", file);
    // Closing flushes the text to disk, which must happen before the hold reads the file.
    std::fclose(file);
    Hold hold;
    EXPECT_FALSE(hold.ok());
    // If the path were used as a format string, its %s and %n would be interpreted instead of
    // printed.
    EXPECT_EQ(std::string(ReadLastError().message),
              "Mapping file " + folder + "/tovikmap.txt syntax error on line: 2\n");
  }
  // The documents folder is consulted first, so its file must go before the current directory's
  // file can be read.
  std::remove((folder + "/tovikmap.txt").c_str());
  {
    // Not in the documents folder: the current directory's file is read.
    FILE* file = std::fopen("tovikmap.txt", "w");
    ASSERT_NE(file, nullptr);
    std::fputs("1=1000\n5\n", file);
    std::fclose(file);
    Hold hold;
    EXPECT_FALSE(hold.ok());
    // For this file the message carries a fixed placeholder, not the real directory.
    EXPECT_EQ(std::string(ReadLastError().message),
              "Mapping file <application directory>/tovikmap.txt syntax error on line: 2\n");
  }
  // Left in place, this file would be picked up by later tests in the same directory that expect
  // no mapping.
  std::remove("tovikmap.txt");
  setenv("LODERA_COMMON_DOCUMENTS", saved.c_str(), 1);
}

}  // namespace
}  // namespace lodera::test
