/*
 * Tests HostError construction. The plain constructors carry no fields and have a tag matching
 * their kind. Adding fields switches the tag to Detailed but keeps the kind and message. Fields
 * stay in insertion order, and setting an existing name drops the old entry and appends the new
 * one at the end. The access-denied constructors add code, permission and resource fields in that
 * order. host_error_from_message adds only a code and keeps the message bytes whole.
 */
#include "qev-core/src/access/host_error.h"

#include <gtest/gtest.h>

namespace qev_core::access {
namespace {

// Field names in stored order, used to check ordering.
std::vector<std::string> names(const HostError& e) {
  std::vector<std::string> out;
  for (const auto& f : e.fields()) out.push_back(f.name);
  return out;
}

TEST(HostErrors, PlainErrorsCarryNoFields) {
  std::vector<std::pair<HostError, HostError::Tag>> cases;
  cases.emplace_back(HostError::type_error("t"), HostError::Tag::TypeError);
  cases.emplace_back(HostError::range_error("r"), HostError::Tag::RangeError);
  cases.emplace_back(HostError::error("e"), HostError::Tag::Error);
  for (const auto& [e, tag] : cases) {
    EXPECT_EQ(e.tag(), tag);
    // The three plain tags share numeric values with HostErrorKind.
    EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(tag));
    EXPECT_TRUE(e.fields().empty());
  }
}

TEST(HostErrors, FieldsKeepClassAndOrderAndReplaceByName) {
  HostError e = host_error_with_field(HostError::type_error("bad %s"), "code", "ERR_A");
  EXPECT_EQ(e.tag(), HostError::Tag::Detailed);
  EXPECT_EQ(e.kind(), HostErrorKind::TypeError);
  EXPECT_EQ(e.message(), "bad %s");
  e = host_error_with_number_field(std::move(e), "port", 8080);
  // The order after each step is [code], then [code, port], and replacing code moves it last:
  // [port, code].
  e = host_error_with_string_field(std::move(e), "code", std::string("ERR_B"));
  EXPECT_EQ(names(e), (std::vector<std::string>{"port", "code"}));
  EXPECT_EQ(*e.field("code"), "ERR_B");
  // An integer field is stored as an unsigned number.
  EXPECT_TRUE(e.field("port")->is_number_unsigned());
  EXPECT_EQ(*e.field("port"), 8080);
  EXPECT_EQ(e.kind(), HostErrorKind::TypeError);

  HostError r = host_error_with_field(HostError::range_error("too big"), "code", "ERR_OUT_OF_RANGE");
  EXPECT_EQ(r.kind(), HostErrorKind::RangeError);
}

TEST(HostErrors, AccessDeniedAndHostErrorConstructors) {
  // An empty resource is still stored as a field.
  HostError d = access_denied_error(
      "the clipboard is not granted: add `\"clipboard\": true` to capabilities in qev.json",
      "clipboard", "");
  EXPECT_EQ(d.kind(), HostErrorKind::Error);
  EXPECT_EQ(names(d), (std::vector<std::string>{"code", "permission", "resource"}));
  EXPECT_EQ(*d.field("code"), "ERR_ACCESS_DENIED");
  EXPECT_EQ(*d.field("permission"), "clipboard");
  EXPECT_EQ(*d.field("resource"), "");

  HostError s = access_denied_error_from_str("no", "fs", "/etc/passwd");
  EXPECT_EQ(*s.field("resource"), "/etc/passwd");

  // The explicit length of 6 keeps the embedded NUL, and the message size shows it is not cut
  // there.
  HostError h = host_error_from_message(std::string("boom\0x", 6));
  EXPECT_EQ(h.kind(), HostErrorKind::Error);
  EXPECT_EQ(h.message().size(), 6u);
  EXPECT_EQ(names(h), std::vector<std::string>{"code"});
  EXPECT_EQ(*h.field("code"), "ERR_QEV_HOST_ERROR");
}

}  // namespace
}  // namespace qev_core::access
