// A signed letter still verifies after the store has kept it: signed with
// OpenSSL (S/MIME) and GnuPG (OpenPGP/MIME), imported into a folder, and
// written out again by `mailstor export`, whose bytes the same tools verify.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/letter_store.h"
#include "support/start_up.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"
#include "support/tool_run.h"

namespace {

bool have(const char* program) { return ::access(program, X_OK) == 0; }

ToolResult run(const std::string& program, const std::vector<std::string>& args,
               std::vector<std::string> env = {}) {
  ToolOptions o;
  o.program = program;
  o.env = std::move(env);
  return RunToolForOutput(args, o);
}

// A MIME entity whose bytes a rebuild from its parts would change: CRLF
// lines, an inner boundary of its own, base64 in lines of 72, a line with
// trailing blanks.
std::string inner_entity() {
  std::string b64;
  for (int i = 0; i < 12; ++i) b64 += std::string(72, "QUJD"[i % 4]) + "\r\n";
  return "Content-Type: multipart/mixed; boundary=\"inner=_1\"\r\n\r\n"
         "--inner=_1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
         "Signed text, with trailing blanks   \r\nand a second line.\r\n"
         "--inner=_1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         b64 + "--inner=_1--\r\n";
}

class SignedLetter : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    box = std::make_unique<LetterStore>(dir.file("ann"));
    box->AddFolder("", "InBox", 0x00110000);
    box->Write();
    inbox = box->path("InBox");
  }
  // The letter imported and exported again: the export's bytes.
  std::string keptAndExported(const std::string& letter) {
    ToolResult r = RunMailstor({"import", "--to", inbox, letter});
    EXPECT_EQ(r.status, 0) << r.err;
    r = RunMailstor({"export", inbox + "/" + std::to_string(++notes) + ".ENV"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::unique_ptr<LetterStore> box;
  std::string inbox;
  int notes = 0;
};

TEST_F(SignedLetter, SMimeVerifiesAfterTheExport) {
  const std::string openssl = "/usr/bin/openssl";
  if (!have(openssl.c_str())) GTEST_SKIP() << "no openssl";
  const std::string key = dir.file("key.pem"), cert = dir.file("cert.pem");
  ToolResult r = run(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                               cert, "-subj", "/CN=ann@example.org", "-days", "2", "-batch"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string entity = dir.write("entity.mime", inner_entity());
  const std::string signedPath = dir.file("signed.eml");
  r = run(openssl, {"smime", "-sign", "-in", entity, "-signer", cert, "-inkey", key, "-from",
                    "ann@example.org", "-to", "bob@example.com", "-subject", "Signed report",
                    "-out", signedPath});
  ASSERT_EQ(r.status, 0) << r.err;
  auto verifies = [&](const std::string& path) {
    return run(openssl, {"smime", "-verify", "-noverify", "-in", path, "-out", "/dev/null"})
               .status == 0;
  };
  ASSERT_TRUE(verifies(signedPath));

  const std::string out = keptAndExported(signedPath);
  EXPECT_EQ(out, ReadFile(signedPath));
  EXPECT_TRUE(verifies(dir.write("exported.eml", out)));
}

TEST_F(SignedLetter, OpenPgpVerifiesAfterTheExport) {
  const std::string gpg = "/usr/bin/gpg";
  if (!have(gpg.c_str())) GTEST_SKIP() << "no gpg";
  const std::string home = dir.mkdir("gnupg");
  std::vector<std::string> env{"GNUPGHOME=" + home};
  const std::vector<std::string> batch{"--batch",  "--no-tty",     "--pinentry-mode",
                                       "loopback", "--passphrase", ""};
  std::vector<std::string> gen = batch;
  for (const char* a : {"--quick-gen-key", "Ann <ann@example.org>", "ed25519", "sign", "1d"})
    gen.push_back(a);
  // The agent the key's making starts goes with the test.
  struct Agent {
    std::vector<std::string> env;
    ~Agent() {
      ToolOptions o;
      o.program = "/usr/bin/gpgconf";
      o.env = env;
      RunTool({"--kill", "gpg-agent"}, o);
    }
  } agent{env};
  ToolResult r = run(gpg, gen, env);
  ASSERT_EQ(r.status, 0) << r.err;
  // RFC 3156: the first part as it stands, with CRLF line ends and without
  // the line end before the boundary, is signed.
  const std::string entity = inner_entity().substr(0, inner_entity().size() - 2);
  const std::string entityPath = dir.write("entity.mime", entity);
  std::vector<std::string> sign = batch;
  for (const std::string& a : {std::string("--armor"), std::string("--detach-sign"),
                               std::string("--output"), dir.file("entity.asc"), entityPath})
    sign.push_back(a);
  r = run(gpg, sign, env);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string signature = ReadFile(dir.file("entity.asc"));
  std::string crlfSignature;
  for (char c : signature) {
    if (c == '\n') crlfSignature += '\r';
    crlfSignature += c;
  }
  const std::string letter =
      "From: Ann <ann@example.org>\r\nTo: bob@example.com\r\nSubject: Signed with PGP\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/signed; micalg=pgp-sha256;\r\n"
      " protocol=\"application/pgp-signature\"; boundary=\"outer=_2\"\r\n\r\n"
      "This is an OpenPGP/MIME signed message.\r\n--outer=_2\r\n" +
      entity +
      "\r\n--outer=_2\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n\r\n" +
      crlfSignature + "\r\n--outer=_2--\r\n";
  const std::string out = keptAndExported(dir.write("signed.eml", letter));
  ASSERT_EQ(out, letter);
  // What the export gives as the signed part, checked against its signature.
  const std::string first = "--outer=_2\r\n";
  std::size_t from = out.find(first) + first.size();
  std::size_t to = out.find("\r\n--outer=_2\r\n", from);
  ASSERT_NE(to, std::string::npos);
  const std::string part = dir.write("part.mime", out.substr(from, to - from));
  std::vector<std::string> verify = batch;
  for (const std::string& a : {std::string("--verify"), dir.file("entity.asc"), part})
    verify.push_back(a);
  r = run(gpg, verify, env);
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
