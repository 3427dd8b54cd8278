// A signed letter still verifies after the store has kept it: signed with
// OpenSSL (S/MIME), GnuPG (OpenPGP/MIME) and Python's dkim (DKIM), imported
// into a folder, and written out again by `mailstor export`, whose bytes the
// same tools verify.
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

// DKIM with simple/simple canonicalization: a blank, a line end or a
// folding changed anywhere in the signed header fields or the body breaks it.
TEST_F(SignedLetter, DkimVerifiesAfterTheExport) {
  const std::string python = "/usr/bin/python3";
  const std::string openssl = "/usr/bin/openssl";
  if (!have(python.c_str()) || !have(openssl.c_str()) ||
      run(python, {"-c", "import dkim"}).status != 0)
    GTEST_SKIP() << "no python3-dkim";
  const std::string key = dir.file("dkim.pem"), pub = dir.file("dkim.der");
  ASSERT_EQ(run(openssl, {"genrsa", "-out", key, "1024"}).status, 0);
  ASSERT_EQ(run(openssl, {"rsa", "-in", key, "-pubout", "-outform", "DER", "-out", pub}).status, 0);
  // Signs a letter, or verifies it against the key as a DNS record would
  // give it (no lookup is made).
  const std::string script = dir.write("dkim_tool.py", R"(import base64, sys, dkim
msg = open(sys.argv[2], 'rb').read()
if sys.argv[1] == 'sign':
    sig = dkim.sign(msg, b'sel', b'example.org', open(sys.argv[3], 'rb').read(),
                    canonicalize=(b'simple', b'simple'),
                    include_headers=[b'from', b'to', b'subject', b'date', b'content-type'])
    open(sys.argv[4], 'wb').write(sig + msg)
else:
    record = b'v=DKIM1; k=rsa; p=' + base64.b64encode(open(sys.argv[3], 'rb').read())
    sys.exit(0 if dkim.verify(msg, dnsfunc=lambda name, timeout=5: record) else 1)
)");
  const std::string letter =
      "From: Ann <ann@example.org>\r\nTo: bob@example.com\r\nSubject: a subject\r\n"
      "\tfolded with a tab\r\nDate: Tue, 2 Jan 2024 09:58:12 +0100\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
      "Content-Type: text/plain\r\n\r\ntext  with  blanks \r\n--alt\r\n"
      "Content-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "PGI+aHRtbDwvYj4=\r\n--alt--\r\n";
  const std::string signedPath = dir.file("signed.eml");
  ToolResult r = run(python, {script, "sign", dir.write("letter.eml", letter), key, signedPath});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run(python, {script, "verify", signedPath, pub}).status, 0);

  const std::string out = keptAndExported(signedPath);
  EXPECT_EQ(out, ReadFile(signedPath));
  r = run(python, {script, "verify", dir.write("exported.eml", out), pub});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
