/*
 * Pins down the line rules of the configuration code, first on plain strings and then on files in
 * a sandbox folder. The string tests run tables of small texts through rendering and port reading.
 * The file tests cover saving, reading back and error texts, and the last one passes a rendered
 * template to the server's own loader, so that renderer and server are checked against each other.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "services/config_file.h"
#include "services/test_env.h"

namespace orbana::installer {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// Each row isolates one rule, and the expected texts have no final line feed because rendering
// joins lines without one. The web row also shows that a port inside the dropped block does not
// disturb the server's port.
TEST(RenderConfig, LineRules) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::uint16_t port;
    const char* type;
    std::string want;
  } cases[] = {
      {"crlf, comments and blanks go, no final line feed",
       "# head\r\nserver:\r\n  port: 1 # c\r\n\r\n  mode: release # keep\r\n", 26305, "sqlite",
       "server:\n  port: 26305\n  mode: release # keep"},
      {"all comments", "# a\n  # b\n", 1, "sqlite", ""},
      {"web block vanishes, web:x stays", "web:\n  port: 3000\n  x: 1\nweb:x\nserver:\n  port: 2\n", 8080, "sqlite",
       "web:x\nserver:\n  port: 8080"},
      {"tab indent becomes one space", "server:\n\tport: 1\n", 26305, "sqlite", "server:\n port: 26305"},
      {"sqlite path and type", "database:\n  type: mysql\n  path: \"x.db\" # c\n", 1, "sqlite",
       "database:\n  type: sqlite\n  path: ./data/sqlite/orbana.db"},
      {"mysql keeps path less comment", "database:\n  type: sqlite\n  path: \"x.db\" # c\n", 1, "mysql",
       "database:\n  type: mysql\n  path: \"x.db\""},
      {"margin comment kept, indented cut", "top: 1 # keep\nother:\n  k: \"a#b\"\n", 1, "sqlite",
       "top: 1 # keep\nother:\n  k: \"a"},
      {"port outside server untouched", "data:\n  port: 5\n", 9, "sqlite", "data:\n  port: 5"},
  };
  // The row's name is printed on failure, as all rows share this one expectation.
  for (const auto& c : cases) EXPECT_EQ(render_config_text(c.tmpl, c.port, c.type), c.want) << c.name;
}

// The first call names a file that does not exist yet expects the type error, which fixes the
// order: the type is checked before the template is read.
TEST(RenderConfig, RefusesUnknownDatabaseTypeAndMissingTemplate) {
  auto bad = render_config("/nonexistent", 1, "postgres");
  ASSERT_FALSE(bad);
  EXPECT_EQ(to_string(bad.error()), "Config error: unsupported database type: postgres");
  auto missing = render_config("/nonexistent/config.yaml.example", 1, "sqlite");
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "IO error: read template: No such file or directory (os error 2)");
}

// Rows expecting 26305 cover a port outside any server block and values that are not a plain
// 16-bit number, such as a quoted one, 70000 or one followed by a comment. The last two rows show
// that a later readable port wins and a later unreadable one does not.
TEST(ServerPort, FoundLineByLine) {
  struct Case {
    std::string text;
    std::uint16_t want;
  } cases[] = {
      {"data:\n  base_path: x\n", 26305},
      {"port: 9000\nserver:\n  host: a\n", 26305},
      {"server:\n  port: 9000\n", 9000},
      {"server:\n  port: +9000\n", 9000},
      {"server:\n  port: 9000 # c\n", 26305},
      {"server:\n  port: 70000\n", 26305},
      {"server:\n  port: '9000'\n", 26305},
      {"server:\n\n  # note\n  port: 9000\n", 9000},
      {"server:\n# margin comment\n  port: 9000\n", 9000},
      {"server:\nnext:\n  port: 9000\n", 26305},
      {"server:\n  port: 8000\n  port: 8001\n", 8001},
      {"server:\n  port: 8000\n  port: x\n", 8000},
  };
  for (const auto& c : cases) EXPECT_EQ(port_in_text(c.text), c.want) << c.text;
  // The comment on the port line disappears with the old value, while the lines around it and the
  // final line feed stay.
  EXPECT_EQ(set_server_port("a: 1\nserver:\n  port: 1 # c\n  mode: x\n", 42), "a: 1\nserver:\n  port: 42\n  mode: x\n");
}

class ConfigFileTest : public testing::Sandbox {};

// Goes from no file, through repeated saves over the same target, to a file with broken content.
TEST_F(ConfigFileTest, ReadWriteAndPortOfTheInstalledFile) {
  const std::string dir = (root / "inst").string();
  auto missing = read_server_port(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "Config error: 配置文件不存在");

  ASSERT_TRUE(write_config(dir, "server:\n  port: 8080\n"));
  ASSERT_TRUE(write_config(dir, ""));  // an empty text is a valid save
  ASSERT_TRUE(write_config(dir, "server:\n  port: 8081\n"));
  EXPECT_EQ(read_server_port(dir)->first, 8081);
  // Finding config.yaml alone shows that no config.tmp is left after three saves.
  EXPECT_EQ(testing::entries(root / "inst" / "data" / "configs"), std::vector<std::string>{"config.yaml"});

  // These two bytes can never occur in UTF-8, so the read itself succeeds and the encoding check
  // has to refuse the text.
  write_file(root / "inst" / "data" / "configs" / "config.yaml", "\xff\xfe");
  auto bad = read_config(dir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "read config");
}

// The first half replaces an existing file, so it covers the rename over old content as well as
// the removal of the temporary name.
TEST_F(ConfigFileTest, WriteAtomicUsesTmpBesideTargetAndReportsTheTarget) {
  write_file(root / "c" / "x.yaml", "old");
  ASSERT_TRUE(write_atomic((root / "c" / "x.yaml").string(), "new"));
  EXPECT_EQ(read_file(root / "c" / "x.yaml"), "new");
  EXPECT_FALSE(fs::exists(root / "c" / "x.tmp"));
  // A folder where the target should be: the rename fails, the temp goes.
  fs::create_directories(root / "c" / "d.yaml" / "inner");
  auto r = write_atomic((root / "c" / "d.yaml").string(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "rename to final: " + (root / "c" / "d.yaml").string());
  EXPECT_FALSE(fs::exists(root / "c" / "d.tmp"));
}

// Guards the agreement between the shipped template and the line-based renderer: a template change
// that the renderer mishandles shows up as a load failure or a wrong field.
TEST_F(ConfigFileTest, RenderedShippedTemplateLoadsInTheServer) {
  const std::string tmpl = std::string(ORBANA_SOURCE_DIR) + "/configs/config.yaml.example";
  for (const char* type : {"sqlite"}) {
    auto text = render_config(tmpl, 18080, type);
    ASSERT_TRUE(text) << to_string(text.error());
    const std::string dir = (root / type).string();
    ASSERT_TRUE(write_config(dir, *text));
    auto cfg = config::Load(config_path(dir));
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->server.port, 18080);
    EXPECT_EQ(cfg->database.type, type);
    if (std::string(type) == "sqlite") {
      EXPECT_EQ(cfg->database.path, "./data/sqlite/orbana.db");
    }
    // Rendering has no rule of its own for this setting, so a filled value shows that it came
    // through from the template.
    EXPECT_FALSE(cfg->data.base_path.empty());
  }
}

}  // namespace
}  // namespace orbana::installer
