/*
 * Checks the text that Write produces for a ConfigJSON and what Load makes of it when it is read
 * back. Files go into the fixture's temporary directory, which is new for each test because gtest
 * builds a new fixture object every time. Some tests compare the whole file byte for byte, while
 * others look for fragments that must or must not occur. Write returns an error value that tests
 * true on failure, so ASSERT_FALSE around it means the file was written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::config {
namespace {

class ConfigWriteTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetForTest(); }
  testutil::TempDir dir_;
};

TEST_F(ConfigWriteTest, LayoutNullBlocksAndLeftOutKeys) {
  ConfigJSON root;
  // An empty but present DB block writes all its keys, with "" or 0 for unset ones, whereas an
  // unset key of node is left out. A missing server or ChatGPT block becomes null, and a missing
  // external block leaves no trace.
  root.DB = ConfigDB{};
  root.DB->DBHost = "h";
  root.DB->DBPort = 5432;
  root.DB->DBPassword = "a<b>&c";
  root.Node.emplace();
  root.Node->Port = 3000;
  root.Node->PortRange = std::vector<JsonNumber>{3000, 3010};
  std::string path = dir_.File("out.json");
  ASSERT_FALSE(Write(path, root));
  EXPECT_EQ(dir_.Read("out.json"),
            "{\n"
            "    \"DB\": {\n"
            "        \"dbs\": \"h\",\n"
            "        \"dbport\": 5432,\n"
            "        \"dbname\": \"\",\n"
            "        \"dbuser\": \"\",\n"
            "        \"dbpwd\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "        \"logdbs\": \"\",\n"
            "        \"logdbport\": 0,\n"
            "        \"logdbname\": \"\",\n"
            "        \"logdbuser\": \"\",\n"
            "        \"logdbpwd\": \"\"\n"
            "    },\n"
            "    \"server\": null,\n"
            "    \"node\": {\n"
            "        \"port\": 3000,\n"
            "        \"portRange\": [\n"
            "            3000,\n"
            "            3010\n"
            "        ]\n"
            "    },\n"
            "    \"ChatGPT\": null\n"
            "}");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ConfigWriteTest, RoundTripKeepsKnownKeysOnly) {
  // dbport is given as text here and must be written as the number 5432. There is no ChatGPT
  // block, so the one with timeout 60 expected below is filled in by Load.
  std::string text = R"({
    "DB": {"dbs":"h","dbport":"5432","dbname":"n","dbuser":"u","dbpwd":"p","colour":"red"},
    "server": {"url":"https://app.example/","basicauth":{"username":"a","password":"b"}},
    "node": {"port":3000,"ssl":"off","extra":true,
             "iphone":{"authkey":"k.p8","keyid":"ABCDEFGHIJ","teamid":"TEAM000001","topic":"t"},
             "proxy":{"host":"proxy.local","port":8080}},
    "external": {"main_server_url":"https://main.example/","node_connections":[{"url":"r1","port":3001}]},
    "unknown": {"a":1}
  })";
  dir_.Write("in.json", text);
  auto [root, err] = Load(dir_.File("in.json"));
  ASSERT_FALSE(err) << err.Error();
  ASSERT_FALSE(Write(dir_.File("out.json"), *root));
  std::string written = dir_.Read("out.json");
  EXPECT_EQ(written.find("colour"), std::string::npos);
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_EQ(written.find("unknown"), std::string::npos);
  EXPECT_NE(written.find("\"dbport\": 5432"), std::string::npos);
  EXPECT_NE(written.find("\"ChatGPT\": {\n        \"timeout\": 60\n    }"), std::string::npos)
      << written;
  EXPECT_NE(written.back(), '\n');

  auto [again, err2] = Load(dir_.File("out.json"));
  ASSERT_FALSE(err2) << err2.Error();
  EXPECT_EQ(support::EncodeRecord(*again), support::EncodeRecord(*root));
}

TEST_F(ConfigWriteTest, FileWithoutChatGPTBlockWritesNull) {
  ConfigJSON root = Defaults();
  root.ChatGPT.reset();
  root.External.reset();
  ASSERT_FALSE(Write(dir_.File("out.json"), root));
  std::string written = dir_.Read("out.json");
  EXPECT_NE(written.find("\"ChatGPT\": null"), std::string::npos);
  EXPECT_EQ(written.find("\"external\""), std::string::npos);
}

TEST_F(ConfigWriteTest, ReplacesAnExistingFileWhole) {
  // The old content is far longer than the 77 bytes that replace it, so writing over it without
  // truncating would leave a tail of x.
  dir_.Write("out.json", std::string(5000, 'x'));
  ConfigJSON root;
  ASSERT_FALSE(Write(dir_.File("out.json"), root));
  EXPECT_EQ(dir_.Read("out.json"),
            "{\n    \"DB\": null,\n    \"server\": null,\n    \"node\": null,\n    \"ChatGPT\": "
            "null\n}");
}

TEST_F(ConfigWriteTest, UnopenablePath) {
  // Neither parent directory exists, so opening fails. Only the start of the message is compared,
  // up to where the underlying error text begins.
  std::string path = dir_.File("missing/dir/out.json");
  auto err = Write(path, ConfigJSON{});
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      err.Error().starts_with("failed to open the configuration file: path:[" + path + "] error:["))
      << err.Error();
}

}  // namespace
}  // namespace kestrova::config
