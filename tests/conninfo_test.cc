// Masking the secrets of a connection string: the key=value and URI forms as
// libpq reads them, strings without a password, secret keys inside other
// values, and malformed strings. Every string libpq accepts is checked
// against libpq itself: the masked string gives the same options, with the
// secrets turned into asterisks.
#include "runtime/pg/conninfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "runtime/pg/libpq.h"

namespace rt::pg {
namespace {

struct Case {
  const char* in;
  const char* want;
};

const Case kCases[] = {
    // key=value
    {"host=h password=secret dbname=d", "host=h password=****** dbname=d"},
    {"password=secret", "password=******"},
    {"password = secret port=5432", "password = ****** port=5432"},
    {"host=h\tpassword=secret\nport=1", "host=h\tpassword=******\nport=1"},
    {"password='se cr\\'et' user=u", "password='*********' user=u"},
    {"password=se\\ cret user=u", "password=******** user=u"},
    {"password=abc\\", "password=****"},
    {"password='' user=u", "password='' user=u"},
    {"user=u password=", "user=u password="},
    // libpq skips the blanks after '=': the next word is the password
    {"password= user=u", "password= ******"},
    {"user=u password=first password=second", "user=u password=***** password=******"},
    {"sslpassword=keypass sslmode=disable", "sslpassword=******* sslmode=disable"},
    {"options='-c password=x' application_name=password=y dbname=password",
     "options='-c password=x' application_name=password=y dbname=password"},
    {"dbname='postgresql://u:secret@h/d'", "dbname='postgresql://u:secret@h/d'"},
    {"mypassword=x passwordx=y Password=z", "mypassword=x passwordx=y Password=z"},
    {"host=h port=5432 user=u", "host=h port=5432 user=u"},
    {"mydb", "mydb"},
    {"", ""},
    // malformed key=value: what comes before the fault is masked
    {"host=h password", "host=h password"},
    {"password=secret host", "password=****** host"},
    {"host=h garbage password=secret", "host=h garbage password=secret"},
    {"password='unterminated", "password='unterminated"},
    {"password='open\\'", "password='open\\'"},
    // URI
    {"postgresql://user:secret@host:5432/db", "postgresql://user:******@host:5432/db"},
    {"postgres://user:secret@host/db", "postgres://user:******@host/db"},
    {"postgresql://user:se%40cr%3At@host/db", "postgresql://user:***********@host/db"},
    {"postgresql://user:pa:ss@host", "postgresql://user:*****@host"},
    {"postgresql://:secret@host", "postgresql://:******@host"},
    {"postgresql://user@host/db?password=secret&sslmode=disable",
     "postgresql://user@host/db?password=******&sslmode=disable"},
    {"postgresql://host/db?sslmode=disable&password=sec%20ret",
     "postgresql://host/db?sslmode=disable&password=*********"},
    {"postgresql://host/db?pass%77ord=secret", "postgresql://host/db?pass%77ord=******"},
    {"postgresql://u:one@host/db?password=two&sslpassword=three",
     "postgresql://u:***@host/db?password=***&sslpassword=*****"},
    {"postgresql://u:secret@h1:1,h2:2/db?password=p2", "postgresql://u:******@h1:1,h2:2/db?password=**"},
    {"postgresql://u:secret@[::1]:5432/db", "postgresql://u:******@[::1]:5432/db"},
    {"postgresql://host?password=x", "postgresql://host?password=*"},
    {"postgresql://user:@host/db", "postgresql://user:@host/db"},
    {"postgresql://host/db?password=", "postgresql://host/db?password="},
    {"postgresql://host:5432/db?sslmode=disable", "postgresql://host:5432/db?sslmode=disable"},
    {"postgresql://user@host/db", "postgresql://user@host/db"},
    {"postgresql://host/db?application_name=a:b@c", "postgresql://host/db?application_name=a:b@c"},
    {"postgresql://host/db?options=-c%20password%3Dx&application_name=password",
     "postgresql://host/db?options=-c%20password%3Dx&application_name=password"},
    {"postgresql://", "postgresql://"},
    {"POSTGRESQL://u:secret@h", "POSTGRESQL://u:secret@h"},
    // malformed URI: what comes before the fault is masked
    {"postgresql://user:secret@[::1/db?password=x", "postgresql://user:******@[::1/db?password=x"},
    {"postgresql://host/db?password=a=b", "postgresql://host/db?password=a=b"},
    {"postgresql://host/db?sslmode&password=x", "postgresql://host/db?sslmode&password=x"},
    {"postgresql://host/db?password=x&bad", "postgresql://host/db?password=*&bad"},
    {"postgresql://h/d?pass%7word=x", "postgresql://h/d?pass%7word=x"},
};

TEST(MaskPasswordTest, MasksExactlyTheSecrets) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    const std::string got = MaskPassword(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.size(), std::strlen(c.in));
  }
}

// The options libpq reads from a string; nothing when it refuses it.
std::optional<std::map<std::string, std::string>> Parse(const std::string& conninfo) {
  char* errmsg = nullptr;
  PQconninfoOption* opts = internal::PQ().PQconninfoParse(conninfo.c_str(), &errmsg);
  if (errmsg != nullptr) internal::PQ().PQfreemem(errmsg);
  if (opts == nullptr) return std::nullopt;
  std::map<std::string, std::string> out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  internal::PQ().PQconninfoFree(opts);
  return out;
}

// libpq reads the masked string as the original, but for the secrets, which
// are asterisks wherever the original had one.
TEST(MaskPasswordTest, LibpqReadsTheSameOptionsWithoutTheSecrets) {
  ASSERT_FALSE(internal::Lib().err) << internal::Lib().err.message();
  int checked = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    const auto original = Parse(c.in);
    if (!original) continue;  // libpq refuses it; nothing to compare
    const auto masked = Parse(MaskPassword(c.in));
    ASSERT_TRUE(masked.has_value());
    std::map<std::string, std::string> rest = *original, maskedRest = *masked;
    for (const char* key : {"password", "sslpassword"}) {
      rest.erase(key);
      maskedRest.erase(key);
      auto secret = original->find(key);
      if (secret == original->end() || secret->second.empty()) {
        EXPECT_FALSE(masked->count(key) != 0 && !masked->at(key).empty()) << key;
        continue;
      }
      ASSERT_EQ(masked->count(key), 1u) << key;
      EXPECT_EQ(masked->at(key).find_first_not_of('*'), std::string::npos) << key;
      EXPECT_EQ(std::string(MaskPassword(c.in)).find(secret->second), std::string::npos) << key;
    }
    EXPECT_EQ(maskedRest, rest);
    checked++;
  }
  EXPECT_GE(checked, 30);
}

}  // namespace
}  // namespace rt::pg
