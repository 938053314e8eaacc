/*
 * Maps the charset labels found in web pages to the names the system converters need. A label is
 * first trimmed and lower-cased, then looked up in a constant table whose rows carry both an iconv
 * name and a Windows code page. Several labels may share one encoding. ClassifyCharset answers for
 * UTF-8 itself and leaves the rest to FindLegacyCharset, which the converters also call to pick
 * their encoding.
 */
#include "platform/charset_table.h"

#include <string>

namespace platform {
namespace {

// Labels of the web's legacy encodings (the common ones of the WHATWG
// encoding list), each with the encoding's iconv name and Windows code page
// (0: none on Windows).
constexpr LegacyCharset kCharsets[] = {
    {"windows-1252", "CP1252", 1252}, {"iso-8859-1", "CP1252", 1252},
    {"iso8859-1", "CP1252", 1252},    {"latin1", "CP1252", 1252},
    {"l1", "CP1252", 1252},           {"us-ascii", "CP1252", 1252},
    {"ascii", "CP1252", 1252},        {"cp1252", "CP1252", 1252},
    {"x-cp1252", "CP1252", 1252},     {"iso_8859-1", "CP1252", 1252},
    {"windows-1250", "CP1250", 1250}, {"cp1250", "CP1250", 1250},
    {"windows-1251", "CP1251", 1251}, {"cp1251", "CP1251", 1251},
    {"windows-1253", "CP1253", 1253}, {"windows-1254", "CP1254", 1254},
    {"iso-8859-9", "CP1254", 1254},   {"latin5", "CP1254", 1254},
    {"windows-1255", "CP1255", 1255}, {"windows-1256", "CP1256", 1256},
    {"windows-1257", "CP1257", 1257}, {"windows-1258", "CP1258", 1258},
    {"iso-8859-2", "ISO-8859-2", 28592}, {"latin2", "ISO-8859-2", 28592},
    {"iso-8859-3", "ISO-8859-3", 28593}, {"iso-8859-4", "ISO-8859-4", 28594},
    {"iso-8859-5", "ISO-8859-5", 28595}, {"iso-8859-6", "ISO-8859-6", 28596},
    {"iso-8859-7", "ISO-8859-7", 28597}, {"iso-8859-8", "ISO-8859-8", 28598},
    {"iso-8859-8-i", "ISO-8859-8", 28598}, {"iso-8859-10", "ISO-8859-10", 0},
    {"iso-8859-13", "ISO-8859-13", 28603}, {"iso-8859-14", "ISO-8859-14", 0},
    {"iso-8859-15", "ISO-8859-15", 28605}, {"latin9", "ISO-8859-15", 28605},
    {"iso-8859-16", "ISO-8859-16", 0},  {"koi8-r", "KOI8-R", 20866},
    {"koi8-u", "KOI8-U", 21866},        {"ibm866", "CP866", 866},
    {"windows-874", "CP874", 874},      {"tis-620", "CP874", 874},
    {"iso-8859-11", "CP874", 874},      {"macintosh", "MACINTOSH", 10000},
    {"shift_jis", "CP932", 932},        {"shift-jis", "CP932", 932},
    {"sjis", "CP932", 932},             {"x-sjis", "CP932", 932},
    {"windows-31j", "CP932", 932},      {"euc-jp", "EUC-JP", 20932},
    {"iso-2022-jp", "ISO-2022-JP", 50220}, {"gb2312", "GBK", 936},
    {"gbk", "GBK", 936},                {"x-gbk", "GBK", 936},
    {"gb18030", "GB18030", 54936},      {"big5", "BIG5", 950},
    {"euc-kr", "CP949", 949},           {"ks_c_5601-1987", "CP949", 949},
};

// Only the ends are trimmed and only A to Z are changed, whatever the locale: " \"Latin1\" "
// becomes "latin1", while a blank inside a label stays and prevents a match.
std::string normalLabel(std::string_view label) {
  constexpr std::string_view kTrim = " \t\r\n\f\"'";
  size_t b = label.find_first_not_of(kTrim);
  // Past this check at least one character remains, so the find_last_not_of below cannot return
  // npos.
  if (b == std::string_view::npos) return "";
  label = label.substr(b, label.find_last_not_of(kTrim) - b + 1);
  std::string out(label);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed. The UTF-8 labels have no row, hence nullptr for them.
const LegacyCharset* FindLegacyCharset(std::string_view label) {
  const std::string l = normalLabel(label);
  if (l.empty()) return nullptr;
  for (const LegacyCharset& c : kCharsets) {
    // An exact comparison with the lowered label, so a row containing a capital letter would not
    // be found.
    if (c.label == l) return &c;
  }
  return nullptr;
}

CharsetKind ClassifyCharset(std::string_view label) {
  const std::string l = normalLabel(label);
  if (l == "utf-8" || l == "utf8" || l == "unicode-1-1-utf-8") return CharsetKind::kUTF8;
  // The label is normalised a second time inside the call, which changes nothing.
  return FindLegacyCharset(l) != nullptr ? CharsetKind::kLegacy : CharsetKind::kUnknown;
}

}  // namespace platform
