#include "repo/secret_box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "repo/test_repo_fixture.h"

namespace orbana::repo {
namespace {

namespace fs = std::filesystem;

SecretBox::Key key_of(std::uint8_t fill) {
  SecretBox::Key k;
  k.fill(fill);
  return k;
}

TEST(SecretBoxTest, SealsWithFreshNonceAndOpensOnlyWithItsKey) {
  SecretBox box(key_of(7));
  const std::string token = "sk-ant-api03-secret-token";
  auto a = box.seal(token);
  auto b = box.seal(token);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("enc:v1:")) << *a;
  EXPECT_EQ(a->find(token), std::string::npos);
  EXPECT_NE(*a, *b) << "each value needs its own nonce";
  EXPECT_EQ(box.unseal(*a).value(), token);
  EXPECT_EQ(box.unseal(*b).value(), token);

  SecretBox other(key_of(8));
  auto wrong = other.unseal(*a);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "sealed secret does not open: another key, or a damaged value");
}

TEST(SecretBoxTest, EmptyAndLegacyPlainValuesPassThrough) {
  SecretBox box(key_of(1));
  EXPECT_EQ(box.seal("").value(), "");
  for (const std::string plain : {"", "sk-legacy-plain", "ZW5jOnYxOg==", "enc:v2:future"}) {
    EXPECT_EQ(box.unseal(plain).value(), plain) << plain;
  }
}

TEST(SecretBoxTest, DamagedSealedValuesAreErrorsNotSecrets) {
  SecretBox box(key_of(3));
  const std::string sealed = box.seal("token-value").value();
  std::string flipped = sealed;
  flipped[sealed.size() - 5] = flipped[sealed.size() - 5] == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      flipped,                              // ciphertext or tag changed
      sealed.substr(0, sealed.size() - 4),  // cut short
      "enc:v1:",                            // nothing sealed
      "enc:v1:not base64!",                 // not base64
      "enc:v1:" + std::string(20, 'A'),     // shorter than nonce and tag
  };
  for (const auto& c : cases) {
    auto r = box.unseal(c);
    EXPECT_FALSE(r) << c << " opened as " << (r ? *r : "");
  }
}

TEST(SecretBoxTest, KeyFileIsCreatedPrivateOnceAndReusedByLaterOpens) {
  testing::TempDir dir("orbana-key");
  const std::string path = (dir.path() / "configs" / "secret.key").string();

  auto first = SecretBox::from_key_file(path);
  ASSERT_TRUE(first) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_size, 32);
  for (const auto& e : fs::directory_iterator(dir.path() / "configs")) {
    EXPECT_EQ(e.path().filename(), "secret.key") << "left behind: " << e.path();
  }

  auto second = SecretBox::from_key_file(path);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->unseal((*first)->seal("shared").value()).value(), "shared");
}

TEST(SecretBoxTest, ProcessesRacingToCreateTheKeyAllGetTheSameKey) {
  testing::TempDir dir("orbana-key-race");
  const std::string path = (dir.path() / "secret.key").string();
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<SecretBox>> boxes(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto b = SecretBox::from_key_file(path);
      if (b) {
        boxes[i] = std::move(*b);
      } else {
        errors[i] = b.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) ASSERT_TRUE(boxes[i]) << errors[i];
  const std::string sealed = boxes[0]->seal("one key").value();
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(boxes[i]->unseal(sealed).value(), "one key") << i;
}

TEST(SecretBoxTest, KeyFileOfWrongSizeIsRefused) {
  testing::TempDir dir("orbana-key-bad");
  const std::string path = (dir.path() / "secret.key").string();
  for (const std::string& content : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    auto b = SecretBox::from_key_file(path);
    ASSERT_FALSE(b) << content.size();
    EXPECT_EQ(b.error().message(), "secret key file " + path + " must hold exactly 32 bytes");
  }
}

}  // namespace
}  // namespace orbana::repo
