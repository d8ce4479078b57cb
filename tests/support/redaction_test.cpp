#include "support/redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs = quorvel::support;

namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(EscapeText, Table) {
  const std::vector<Case> cases = {
      {"a\nb\xC3\xA9", "a\\nb\\u{e9}"},
      {"tab\there\r", "tab\\there\\r"},
      {R"(q"s'b\)", R"(q\"s\'b\\)"},
      {"\xF0\x9F\x98\x80", "\\u{1f600}"},
      {"plain ~!", "plain ~!"},
      {std::string("\0x", 2), "\\u{0}x"},
      {"\x7F", "\\u{7f}"},
      {"bad\xFFtail", "bad\\u{fffd}tail"},    // invalid byte never passes through
      {"\xC0\xAF", "\\u{fffd}\\u{fffd}"},     // overlong form
      {"\xED\xA0\x80", "\\u{fffd}\\u{fffd}\\u{fffd}"},  // surrogate
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::escape_text(c.in), c.out) << c.in;
}

TEST(RedactUri, Table) {
  const std::vector<Case> cases = {
      {"abfss://user:secret@host:1433/path/t?sv=1&sig=abc#frag", "abfss://host:1433/path/t"},
      {"s3://a@b@bucket/key", "s3://bucket/key"},
      {"s3://bucket/path@v1/file", "s3://bucket/path@v1/file"},
      {R"(C:\data\t1)", R"(C:\\data\\t1)"},
      {"/tmp/t?x", "/tmp/t"},
      {"file:///tmp/table", "file:///tmp/table"},
      {"https://u:p@host", "https://host"},
      {"https://host/a#x?y", "https://host/a"},
      {"s3://b\xC3\xA9/k", "s3://b\\u{e9}/k"},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::redact_uri(c.in), c.out) << c.in;
}

TEST(RedactText, Table) {
  const std::vector<Case> cases = {
      {"PassWord=abc", "<redacted>"},
      {"mytokens", "mytokens"},
      {"session_token", "<redacted>"},
      {"scheme://host/key?secret=x", "scheme://host/key"},
      {"plain", "plain"},
      {"AccountKey=abc", "<redacted>"},
      {"sig=abc", "<redacted>"},
      {"https://u:p@h/x", "https://h/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::redact_text(c.in), c.out) << c.in;
}

TEST(RedactMessage, Table) {
  const std::vector<Case> cases = {
      {"failed to run SELECT x FROM t", "<redacted>"},
      {"rows updated", "rows updated"},
      {"autoupdate failed", "<redacted>"},
      {"SELECT\n", "SELECT\\n"},
      {"  login   failed:  password   expired  ", "login failed: <redacted> expired"},
      {"scheme://host/x\\y", "scheme://host/x\\\\\\\\y"},
      {"", ""},
      {"    ", ""},
      {"open https://u:pw@h/t failed", "open https://h/t failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::redact_message(c.in), c.out) << c.in;
}

// Credentials in every shape users write them: none may survive any of the redaction paths.
TEST(Redaction, NoCredentialSurvives) {
  const std::string s = "S3cr3tV4lue";
  const std::vector<std::string> shapes = {
      "password=" + s,
      "Password = " + s + ";",
      "Password =" + s,
      "password: " + s,
      "pwd:" + s,
      "PWD={" + s + ";x}",
      "PWD={a; " + s + "}",
      "Password=\"a " + s + "\"",
      "Password='" + s + " b'",
      "Server=tcp:h,1433;User ID=sa;Password=" + s + ";Database=db",
      "Server=h;Password=two " + s + " words;Database=db",
      "Password = a\t" + s + ";",
      "AccountKey=" + s + "==",
      "DefaultEndpointsProtocol=https;AccountName=a;AccountKey=" + s + ";EndpointSuffix=core.windows.net",
      "https://acct.blob.core.windows.net/c/f?sv=2022&sig=" + s + "&se=2030",
      "sig=" + s,
      "Bearer " + s,
      "Authorization: Bearer " + s,
      "Authorization: Basic " + s,
      "https://user:" + s + "@host/path",
      "sqlserver://user:" + s + "@host:1433/db",
      "s3://user:a/" + s + "@bucket/key",
      "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4&X-Amz-Credential=" + s + "&X-Amz-Signature=" + s,
      "aws_secret_access_key=" + s,
      "client_secret: " + s,
      "token=" + s,
      "x-amz-security-token: " + s,
      "api_key=" + s,
      "{\"password\": \"" + s + "\"}",
      "{'token': '" + s + "'}",
      "{\"client_secret\":\"" + s + " x\"}",
  };
  for (const auto& shape : shapes) {
    const std::string framed = "connect failed (" + shape + ") after retry";
    EXPECT_EQ(qs::redact_message(framed).find(s), std::string::npos) << "message: " << shape;
    EXPECT_EQ(qs::redact_secrets(framed).find(s), std::string::npos) << "secrets: " << shape;
    EXPECT_EQ(qs::redact_secrets(shape).find(s), std::string::npos) << "secrets bare: " << shape;
    EXPECT_TRUE(qs::may_hold_secret(shape)) << shape;
  }
}

TEST(RedactSecrets, KeepsShapeAndInnocentText) {
  const std::vector<Case> cases = {
      {"Server=h;Password=abc;Database=d", "Server=h;Password=<redacted>;Database=d"},
      {"PWD={a;b}};c};Database=d", "PWD=<redacted>;Database=d"},
      {"login failed: password expired", "login failed: password expired"},
      {"duplicate Delta source name `tokens`", "duplicate Delta source name `tokens`"},
      {"Bearer <redacted>", "Bearer <redacted>"},
      {"s3://bucket/path@v1/file", "s3://bucket/path@v1/file"},
      {"password=", "password="},
      {"Server=h;PWD=a b c;Database=d", "Server=h;PWD=<redacted>;Database=d"},
      {"password=x expired\nnext; line", "password=<redacted> expired\nnext; line"},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::redact_secrets(c.in), c.out) << c.in;
  EXPECT_FALSE(qs::may_hold_secret("MSSQL write error for output `o` during connect: login failed"));
}

struct Displayable {
  std::string text;
  std::string display() const { return text; }
};

TEST(RedactedDisplay, RedactsTheDisplayText) {
  EXPECT_EQ(qs::redacted_display(Displayable{"bad password=x here"}), "bad <redacted> here");
  EXPECT_EQ(qs::redacted_display(Displayable{"delete from t"}), "<redacted>");
}

}  // namespace
