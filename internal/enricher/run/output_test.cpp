/*
 * Tests the code that turns a table of DomainResult rows into a folder of export files, plus the
 * text, file and filter helpers beside it. Most export tests build rows, write them into a
 * ScratchDir through RunExporter or StreamingExporter, and compare the bytes that slurp reads
 * back. The table from fixture() serves both the byte-exact test and the streaming test, so a
 * change to its rows must be carried into the expected text. StreamingExporter is driven in a
 * fixed order: Open, one Add per row, then Finish, which brings the files under their final names.
 * The summary's time differs between runs and is split off before comparing.
 */
#include "enricher/input/normalize.h"
#include "enricher/run/journal_format.h"
#include "enricher/run/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "apperr/codes.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "enricher/testing/scratch_dir.h"

namespace enricher {
namespace {

namespace fs = std::filesystem;

using enricher::testing::ScratchDir;
using enricher::testing::slurp;

// Sorted, because directory_iterator gives names in no set order and the tests compare whole
// listings. Folders and leftover temporary files are listed too, which is what lets a test notice
// them.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An apostrophe goes in front of a cell whose first character after leading blanks is one of + - =
// @, a tab or a carriage return. It goes before the blanks, so "  =1+1" becomes "'  =1+1". A cell
// that already starts with an apostrophe stays as it is, so guarding twice adds nothing.
TEST(SanitizeCSVCell, GuardsFormulaStarts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", "   "},
      {"plain", "plain"},
      {"+44 20 7946 0000; +1 555", "'+44 20 7946 0000; +1 555"},
      {"-3", "'-3"},
      {"=1+1", "'=1+1"},
      {"  =1+1", "'  =1+1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "'\rx"},
      {" \tx", "' \tx"},
      {"\n=x", "\n=x"},  // only blanks are looked past
      {"a=b", "a=b"},
      {"'already", "'already"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeCSVCell(c.in), c.want) << c.in;
}

// A cell is quoted for a comma, a quote, a line break, white space at its start (Unicode's
// included) or when it is exactly a backslash and a dot. Inner quotes are doubled. A blank at the
// end or in the middle needs no quotes.
TEST(AppendCSVLine, QuotesOnlyWhereNeeded) {
  struct Case {
    std::string cell, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" lead", "\" lead\""},
      {"   ", "\"   \""},
      {"\tx", "\"\tx\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},   // U+00A0 is white space
      {"\xE3\x80\x80wide", "\"\xE3\x80\x80wide\""},  // U+3000
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"trail ", "trail "},
      {"'  =1+1", "'  =1+1"},
  };
  for (const auto& c : cases) {
    std::string out;
    // One cell per line here, so even the empty cell must give a bare line break.
    AppendCSVLine(out, {c.cell});
    EXPECT_EQ(out, c.want + "\n") << c.cell;
  }
  // Empty cells keep their commas, in the middle and at the end: four cells always give three
  // commas.
  std::string line;
  AppendCSVLine(line, {"a", "", "b c", ""});
  EXPECT_EQ(line, "a,,b c,\n");
}

// The 26 column names in the order of the master file's cells. The byte order mark is not part of
// it; the tests put that in front themselves.
const char kHeader[] =
    "Domain,Status,HTTP Status,Final URL,Pages Crawled,Company Name,Title,Language,"
    "Business Emails,Role Emails,Phones,WhatsApp,Telegram,Social Profiles,Contact Forms,"
    "Tech Stack (All),E-commerce,CMS & Frameworks,Marketing & CRM,Analytics & Ads,"
    "Infra & CDN,SSL Issuer,SSL Expiry Days,Description,Note,Duration (ms)\n";

// The ten plain lists. With enriched_master.csv, contacts.csv and summary.txt they make the 13
// files the tests count in a folder.
const char* const kListFiles[] = {
    "emails_all.txt",        "emails_business.txt", "phones.txt",
    "whatsapp_telegram.txt", "socials.txt",         "contact_forms.txt",
    "shopify_stores.txt",    "ecommerce_domains.txt", "wordpress_sites.txt",
    "unreachable.txt"};

// The summary without its time line, which WriteAll takes at the moment of writing.
std::string summaryWithoutTime(const std::string& text, std::string* timeLine) {
  std::istringstream in(text);
  std::string line, out;
  for (int n = 1; std::getline(in, line); ++n) {
    // The time is the third line, below the title and its rule. A new line above it in the summary
    // would shift this number.
    if (n == 3) {
      *timeLine = line;
      continue;
    }
    out += line + "\n";
  }
  return out;
}

// Five rows: one with nearly every field filled, an unreachable one, a queued one, one without a
// domain and a repeat of the second. The expected texts further down depend on their order and on
// what they share.
std::vector<DomainResult> fixture() {
  DomainResult a;
  a.Domain = "acme.example";
  a.Status = "OK";
  a.HTTPStatus = 200;
  a.FinalURL = "https://acme.example/";
  a.PagesCrawled = 3;
  // The comma here and the quotes in the title make the CSV writer quote both cells and double the
  // inner quotes.
  a.CompanyName = "Acme, Inc.";
  a.Title = "Acme \"Rockets\"";
  a.Language = "en";
  a.BusinessEmails = {"jane@acme.example"};
  a.RoleEmails = {"info@acme.example", "sales@acme.example"};
  a.AllEmails = {"jane@acme.example", "info@acme.example", "sales@acme.example"};
  // The numbers are joined with "; " before the guard is applied, so the master cell gets one
  // apostrophe at its front and none before the second number.
  a.Phones = {"+44 20 7946 0000", "+1 555 0100"};
  a.WhatsApp = {"https://wa.me/15550100"};
  a.Telegram = {"https://t.me/acme"};
  a.Socials = {"https://x.com/acme"};
  a.ContactForms = {"https://acme.example/contact"};
  a.TechAll = {"Shopify", "Google Analytics"};
  a.TechEcommerce = {"Shopify"};
  a.TechAnalytics = {"Google Analytics"};
  a.IsEcommerce = true;
  a.IsShopify = true;
  a.SSLIssuer = "Let's Encrypt";
  // Negative, so the master cell starts with a minus sign and comes out guarded as '-3.
  a.SSLExpiryDays = -3;
  a.HasSSL = true;
  a.Description = " Rockets, and more";
  a.Note = "OK";
  a.DurationMs = 1234;
  // Each entry becomes one row of contacts.csv, in this order. The comma in the second page
  // address makes that cell quoted.
  a.Provenance = {
      {"business email", "jane@acme.example", "https://acme.example/"},
      {"phone", "+44 20 7946 0000", "https://acme.example/contact?a=1,2"},
      {"contact form", "https://acme.example/contact", "https://acme.example/contact"},
  };

  DomainResult b = UnreachableResult("zeta.example", "dns: no such host", 55);
  DomainResult c = QueuedResult("Beta.example");
  // The first address is also in the first row and must be listed once. The capital Z shows that
  // the lists sort by byte value, which puts Zed before info.
  c.AllEmails = {"info@acme.example", "Zed@beta.example"};
  c.Telegram = {"https://wa.me/15550100"};  // the same link as a's WhatsApp: one line
  c.IsWordPress = true;

  DomainResult empty;  // counted in Total Domains only
  empty.Status = "OK";
  empty.AllEmails = {"ghost@x.example"};
  empty.Provenance = {{"role email", "ghost@x.example", "https://x.example/"}};

  DomainResult d = UnreachableResult("zeta.example", "again", 1);  // a domain listed twice
  return {a, b, c, empty, d};
}

// Pins the exact bytes of the whole export, so a change to a column, a separator, a sort order or
// a summary label shows up here first.
TEST(RunExporter, WritesTheExportFilesByteExact) {
  ScratchDir scratch("exact");
  std::string dir = scratch.str();
  RunExporter ex(dir);
  ASSERT_EQ(ex.WriteAll(fixture()), "");

  EXPECT_EQ(entries(dir).size(), 13u);

  // Rows keep the table's order and repeats: zeta.example appears twice. The row without a domain
  // is left out, and a row without a certificate has empty issuer and expiry cells instead of a 0.
  EXPECT_EQ(slurp(fs::path(dir) / "enriched_master.csv"),
            std::string("\xEF\xBB\xBF") + kHeader +
                "acme.example,OK,200,https://acme.example/,3,\"Acme, Inc.\",\"Acme \"\"Rockets\"\"\","
                "en,jane@acme.example,info@acme.example; sales@acme.example,"
                "'+44 20 7946 0000; +1 555 0100,https://wa.me/15550100,https://t.me/acme,"
                "https://x.com/acme,https://acme.example/contact,Shopify; Google Analytics,"
                "Shopify,,,Google Analytics,,Let's Encrypt,'-3,\" Rockets, and more\",OK,1234\n"
                "zeta.example,Unreachable,0,,0,,,,,,,,,,,,,,,,,,,,dns: no such host,55\n"
                "Beta.example,Queued,0,,0,,,,,,,,https://wa.me/15550100,,,,,,,,,,,,Queued,0\n"
                "zeta.example,Unreachable,0,,0,,,,,,,,,,,,,,,,,,,,again,1\n");

  // Unlike the master file, the lists are sorted and free of duplicates, and their values carry no
  // apostrophe guard. unreachable.txt also takes the queued row, and names zeta.example once for
  // its two rows.
  struct File {
    const char* name;
    std::string want;
  } files[] = {
      {"emails_all.txt", "Zed@beta.example\ninfo@acme.example\njane@acme.example\nsales@acme.example\n"},
      {"emails_business.txt", "jane@acme.example\n"},
      {"phones.txt", "+1 555 0100\n+44 20 7946 0000\n"},
      {"whatsapp_telegram.txt", "https://t.me/acme\nhttps://wa.me/15550100\n"},
      {"socials.txt", "https://x.com/acme\n"},
      {"contact_forms.txt", "https://acme.example/contact\n"},
      {"shopify_stores.txt", "acme.example\n"},
      {"ecommerce_domains.txt", "acme.example\n"},
      {"wordpress_sites.txt", "Beta.example\n"},
      {"unreachable.txt", "Beta.example\nzeta.example\n"},
  };
  for (const auto& f : files) EXPECT_EQ(slurp(fs::path(dir) / f.name), f.want) << f.name;

  std::string timeLine;
  EXPECT_EQ(summaryWithoutTime(slurp(fs::path(dir) / "summary.txt"), &timeLine),
            "Orrinvale Gleanwright \xE2\x80\x94 Run Summary\n"
            "=================================================\n"
            "Total Domains:      5\n"
            "Reachable (OK):     1\n"
            "Unreachable:        2\n"
            "All Unique Emails:  4\n"
            "Business Emails:    1\n"
            "Phones:             2\n"
            "WhatsApp/Telegram:  2\n"
            "Social Profiles:    1\n"
            "Contact Forms:      1\n"
            "Shopify Stores:     1\n"
            "E-commerce Sites:   1\n"
            "WordPress Sites:    1\n");
  // FullMatch needs the whole line to fit, so trailing text or a fraction of a second would fail.
  EXPECT_TRUE(RE2::FullMatch(timeLine, R"(Generated:          \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))
      << timeLine;

  // The master file's rules: byte order mark, guard, quotes; the empty-domain record is left out.
  EXPECT_EQ(slurp(fs::path(dir) / "contacts.csv"),
            "\xEF\xBB\xBF" "Domain,Kind,Value,Page\n"
            "acme.example,business email,jane@acme.example,https://acme.example/\n"
            "acme.example,phone,'+44 20 7946 0000,\"https://acme.example/contact?a=1,2\"\n"
            "acme.example,contact form,https://acme.example/contact,https://acme.example/contact\n");
}

// Both exporters get the same rows and must leave the same files with the same bytes, which ties
// the streaming path to the one pinned byte by byte above.
TEST(StreamingExporter, WritesWhatWriteAllWrites) {
  ScratchDir whole("whole"), streamed("streamed");
  std::vector<DomainResult> rows = fixture();
  // Replaces the fixture's three provenance entries with two, so contacts.csv differs from the
  // text pinned above; here it is only compared between the two folders.
  rows[0].Provenance = {{"business email", "jane@acme.example", "https://acme.example/"},
                        {"phone", "+1 555 0100", "https://acme.example/contact"}};
  RunExporter ex(whole.str());
  ASSERT_EQ(ex.WriteAll(rows), "");

  StreamingExporter st(streamed.str());
  ASSERT_EQ(st.Open(), "");
  for (const DomainResult& r : rows) ASSERT_EQ(st.Add(r), "");
  // Nothing under the final names before Finish.
  EXPECT_FALSE(fs::exists(fs::path(streamed.str()) / "enriched_master.csv"));
  ASSERT_EQ(st.Finish(), "");

  // Comparing the listings first means the loop, which walks only the names of one folder, cannot
  // overlook an extra file in the other.
  EXPECT_EQ(entries(streamed.str()), entries(whole.str()));
  for (const auto& name : entries(whole.str())) {
    const std::string a = slurp(fs::path(whole.str()) / name), b = slurp(fs::path(streamed.str()) / name);
    // The two exports may fall into different seconds, so their time lines are taken out and not
    // compared.
    if (name == "summary.txt") {
      std::string ta, tb;
      EXPECT_EQ(summaryWithoutTime(a, &ta), summaryWithoutTime(b, &tb));
    } else {
      EXPECT_EQ(a, b) << name;
    }
  }
}

// Bytes that are no text, in any text field of a record, reach no file: each
// is U+FFFD there, in the CSV cells, the list files and the JSON line alike.
TEST(RunExporter, EveryFileIsUTF8) {
  DomainResult r;
  r.Domain = "caf\xE9.example";
  r.Status = "OK";
  r.FinalURL = "https://cafe.example/caf\xE9";
  // The lead byte of a two-byte sequence with nothing after it: it counts as one bad byte and
  // gives one U+FFFD.
  r.Title = "Caf\xC3";  // cut short
  // Three bytes that would encode U+D800, which UTF-8 does not allow. Each byte is replaced by
  // itself, so three U+FFFD are expected after "Issuer ".
  r.SSLIssuer = "Issuer \xED\xA0\x80";  // a surrogate
  r.HasSSL = true;
  r.Note = "\xFF";
  // The two differ only in their bad last byte and so become the same text once it is replaced.
  // phones.txt must then hold one line and the summary count 1, which means duplicates are dropped
  // after the replacement, not before.
  r.Phones = {"+33 1 42 68 53 00\xFE", "+33 1 42 68 53 00\xFF"};
  r.ContactForms = {"https://cafe.example/caf\xE9"};
  r.Provenance = {{"contact form", "https://cafe.example/caf\xE9", "https://cafe.example/caf\xE9"}};
  const std::string fffd = "\xEF\xBF\xBD";

  ScratchDir whole("utf8-whole"), streamed("utf8-streamed");
  RunExporter ex(whole.str());
  ASSERT_EQ(ex.WriteAll({r}), "");
  StreamingExporter st(streamed.str());
  ASSERT_EQ(st.Open(), "");
  ASSERT_EQ(st.Add(r), "");
  ASSERT_EQ(st.Finish(), "");
  // Run for both folders, since each exporter has to replace the bad bytes.
  for (const std::string& dir : {whole.str(), streamed.str()}) {
    for (const auto& name : entries(dir)) EXPECT_TRUE(isValidUTF8(slurp(fs::path(dir) / name))) << dir << " " << name;
    const std::string master = slurp(fs::path(dir) / "enriched_master.csv");
    // The cells between the address and the title are 0 pages and an empty company name.
    EXPECT_NE(master.find("caf" + fffd + ".example,OK,0,https://cafe.example/caf" + fffd + ",0,,Caf" + fffd + ","),
              std::string::npos) << master;
    // The cells after the issuer are 0 days to expiry, an empty description, the note, which is a
    // single U+FFFD, and a duration of 0.
    EXPECT_NE(master.find(",Issuer " + fffd + fffd + fffd + ",0,," + fffd + ",0\n"), std::string::npos) << master;
    EXPECT_EQ(slurp(fs::path(dir) / "phones.txt"), "+33 1 42 68 53 00" + fffd + "\n");
    EXPECT_NE(slurp(fs::path(dir) / "summary.txt").find("Phones:             1\n"), std::string::npos);
    EXPECT_EQ(slurp(fs::path(dir) / "contacts.csv"),
              "\xEF\xBB\xBF" "Domain,Kind,Value,Page\n"
              "caf" + fffd + ".example,contact form,https://cafe.example/caf" + fffd + ",https://cafe.example/caf" +
                  fffd + "\n");
  }
  EXPECT_TRUE(isValidUTF8(RecordToJSON(r)));
  std::string line;
  // Called directly, without an exporter: the line writer replaces bad bytes itself.
  AppendCSVLine(line, {"a\xE9", "b"});
  EXPECT_EQ(line, "a" + fffd + ",b\n");
}

// An export of no rows still writes every file, so the files of an earlier run cannot stay behind
// and pass for this one's.
TEST(RunExporter, EmptyTable) {
  ScratchDir scratch("empty");
  std::string dir = scratch.str();
  RunExporter ex(dir);
  ASSERT_EQ(ex.WriteAll({}), "");
  EXPECT_EQ(slurp(fs::path(dir) / "enriched_master.csv"), std::string("\xEF\xBB\xBF") + kHeader);
  for (const char* name : kListFiles) {
    EXPECT_TRUE(fs::exists(fs::path(dir) / name)) << name;
    // The lists have no header, so an empty one is a file of zero bytes.
    EXPECT_EQ(slurp(fs::path(dir) / name), "") << name;
  }
  std::string timeLine;
  std::string summary = summaryWithoutTime(slurp(fs::path(dir) / "summary.txt"), &timeLine);
  EXPECT_THAT(summary, ::testing::HasSubstr("Total Domains:      0\n"));
  // GoogleTest's regular expressions on Windows know no brackets.
  EXPECT_EQ(summary.find_first_of("123456789"), std::string::npos) << summary;
}

// Shows the order in which files are replaced: those before the blocked one hold the new table,
// those after it still hold the old one.
TEST(RunExporter, StopsAtTheFirstFileThatCannotBeWritten) {
  ScratchDir scratch("fail");
  std::string dir = scratch.str();
  RunExporter ex(dir);
  // A first export, then a folder in the way of phones.txt.
  std::vector<DomainResult> first = {QueuedResult("old.example")};
  ASSERT_EQ(ex.WriteAll(first), "");
  fs::remove(fs::path(dir) / "phones.txt");
  fs::create_directory(fs::path(dir) / "phones.txt");
  // The folder is given content because an empty one could be cleared by a plain remove; this one
  // can be neither removed that way nor replaced by renaming a file onto it.
  fs::create_directory(fs::path(dir) / "phones.txt" / "keep");
  std::string oldSummary = slurp(fs::path(dir) / "summary.txt");

  std::vector<DomainResult> second = {QueuedResult("new.example")};
  // Gives emails_all.txt a content the first export did not have, so the check below can tell that
  // it was rewritten.
  second[0].AllEmails = {"a@new.example"};
  std::string err = ex.WriteAll(second);
  // The failure text names the file, so the caller can tell which one stopped the export.
  EXPECT_THAT(err, ::testing::HasSubstr("phones.txt"));
  EXPECT_THAT(slurp(fs::path(dir) / "enriched_master.csv"), ::testing::HasSubstr("new.example"));
  EXPECT_EQ(slurp(fs::path(dir) / "emails_all.txt"), "a@new.example\n");
  EXPECT_EQ(slurp(fs::path(dir) / "unreachable.txt"), "old.example\n");  // not reached
  // Still the first export's summary, its time line included, as the second export never got to
  // it.
  EXPECT_EQ(slurp(fs::path(dir) / "summary.txt"), oldSummary);
  // The failed write has to clear away its own temporary file as well.
  for (const auto& name : entries(dir)) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
}

TEST(RunExporter, ConcurrentWritesIntoOneFolderStayWhole) {
  ScratchDir scratch("concurrent");
  std::string dir = scratch.str();
  RunExporter ex(dir);
  // Tables of different size, so the line count tells whose file is in place: 51 lines with the
  // header for one, 81 for the other. A mixture of both would give some other count.
  std::vector<DomainResult> a(50, QueuedResult("a.example")), b(80, QueuedResult("b.example"));
  // Both threads share one exporter and one folder, and each export must succeed although the
  // other thread replaces the same files.
  std::thread t1([&] { for (int i = 0; i < 5; ++i) EXPECT_EQ(ex.WriteAll(a), ""); });
  std::thread t2([&] { for (int i = 0; i < 5; ++i) EXPECT_EQ(ex.WriteAll(b), ""); });
  t1.join();
  t2.join();
  std::string csv = slurp(fs::path(dir) / "enriched_master.csv");
  size_t lines = std::count(csv.begin(), csv.end(), '\n');
  EXPECT_TRUE(lines == 51 || lines == 81) << lines;
  // No temporary file of either thread is left among the 13.
  EXPECT_EQ(entries(dir).size(), 13u);
}

// A process quitting at once mid-export removes its own temporary files and
// writes nothing more; another process's files and finished files stay.
TEST(RunExporter, RemoveTempFilesLeavesOnlyFinishedFiles) {
  ScratchDir scratch("abandon");
  const fs::path dir = scratch.path();
  RunExporter ex(dir.string());
  ASSERT_EQ(ex.WriteAll({QueuedResult("done.example")}), "");
  const std::string pid = std::to_string(platform::ProcessId());
  // Temporary files are named after the target, then ".tmp.", the process id and a number. The id
  // is what marks this one as our own.
  const std::string own = "enriched_master.csv.tmp." + pid + ".7";
  // The same form with a different process id, so it must be left alone.
  const std::string other = "phones.txt.tmp." + std::to_string(platform::ProcessId() + 1) + ".7";
  // The stream is a temporary object and closes at the end of the statement, so the file is
  // complete on disk before the folder is listed.
  std::ofstream(dir / own) << "half";
  std::ofstream(dir / other) << "another process's";
  const std::vector<std::string> finished = entries(dir.string());

  ex.RemoveTempFiles();
  std::vector<std::string> left = finished;
  // The listing taken before holds both planted files; only our own is struck from what should
  // remain.
  left.erase(std::find(left.begin(), left.end(), own));
  EXPECT_EQ(entries(dir.string()), left);
  EXPECT_THAT(slurp(dir / "enriched_master.csv"), ::testing::HasSubstr("done.example"));

  // From here on the exporter refuses to write. The error has to come before any file is touched,
  // as the unchanged listing below checks.
  EXPECT_THAT(ex.WriteAll({QueuedResult("late.example")}), ::testing::HasSubstr("abandoned"));
  EXPECT_EQ(entries(dir.string()), left);
}

// Called while another thread exports over and over: once it returns, no
// temporary file of this process is left, and the writer stops.
TEST(RunExporter, RemoveTempFilesDuringWrites) {
  ScratchDir scratch("abandon_busy");
  const std::string dir = scratch.str();
  RunExporter ex(dir);
  // Many rows make an export last longer, so the call below is likely to land in the middle of
  // one.
  std::vector<DomainResult> many(5000, QueuedResult("busy.example"));
  std::atomic<int> written{0};
  // The loop ends only when WriteAll returns an error, which RemoveTempFiles has to bring about;
  // otherwise the join below would wait forever.
  std::thread writer([&] {
    while (ex.WriteAll(many).empty()) written++;
  });
  while (written.load() == 0) std::this_thread::yield();
  ex.RemoveTempFiles();
  // Checked before the join on purpose: the folder must be free of temporary files as soon as
  // RemoveTempFiles returns, while the writer may still be running.
  for (const auto& name : entries(dir)) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
  writer.join();
  // Checked again once the writer has ended, since a late write could have made a new temporary
  // file after the first look.
  for (const auto& name : entries(dir)) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
}

TEST(AtomicWriteFile, ReplacesWholeAndLeavesNoTemporaryFile) {
  ScratchDir scratch("atomic");
  std::string dir = scratch.str();
  // Neither folder exists yet, so the write has to create both.
  std::string path = (fs::path(dir) / "a" / "b" / "f.txt").string();
  ASSERT_EQ(platform::AtomicWriteFile(path, "first version"), "");
  // Shorter than the first content, so a write in place without truncation would leave a tail of
  // it.
  ASSERT_EQ(platform::AtomicWriteFile(path, "v2"), "");
  EXPECT_EQ(slurp(path), "v2");
  ASSERT_EQ(platform::AtomicWriteFile(path, ""), "");
  EXPECT_EQ(slurp(path), "");
  EXPECT_EQ(entries((fs::path(dir) / "a" / "b").string()), std::vector<std::string>{"f.txt"});
#ifndef _WIN32
  // Others may read the finished file and the group may not write it, unlike a file from mkstemp,
  // which is private to its owner.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::group_write, fs::perms::none);
  EXPECT_NE(fs::status(path).permissions() & fs::perms::others_read, fs::perms::none);
#endif
}

TEST(AtomicWriteFile, AFailedRenameKeepsTheTarget) {
  ScratchDir scratch("atomic_fail");
  std::string dir = scratch.str();
  fs::path target = fs::path(dir) / "busy";
  // A folder that is not empty cannot be replaced by renaming a file onto it, so the last step of
  // the write fails.
  fs::create_directories(target / "child");
  EXPECT_NE(platform::AtomicWriteFile(target.string(), "data"), "");
  EXPECT_TRUE(fs::is_directory(target / "child"));
  // Besides the untouched target nothing is left in the folder, so the temporary file was removed
  // on failure.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"busy"});
}

// Each code point maps to exactly one other, without regard to language or context, though its
// length in bytes may change: the three-byte Kelvin sign becomes a one-byte k. Each byte that is
// not valid UTF-8 becomes U+FFFD.
TEST(LowerUTF8, SimpleCaseMapping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},                   // Ä
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},           // ΣΑ -> σα
      {"\xC4\xB0", "i"},                                  // İ keeps one code point
      {"\xC7\x84", "\xC7\x86"},                           // Ǆ -> ǆ
      {"\xC4\x80\xC4\x81", "\xC4\x81\xC4\x81"},           // Ā ā: alternating pair
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                   // fullwidth A
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},           // Deseret capital long I
      {"\xE2\x84\xAA", "k"},                              // Kelvin sign
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                 // stray byte
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // truncated sequence
      {"\xC3\x9F", "\xC3\x9F"},                           // ß has no simple upper/lower change
  };
  for (const auto& c : cases) EXPECT_EQ(LowerUTF8(c.in), c.want) << c.in;
}

TEST(FilterResults, FiltersAndSearch) {
  DomainResult shop = QueuedResult("shop.example");
  shop.Status = "OK";
  shop.Note = "";
  shop.TechAll = {"Shopify"};
  shop.IsEcommerce = true;
  shop.CompanyName = "Big ACME";
  // The literal is split because B and E are hexadecimal digits and would otherwise be read as
  // part of the \x9C escape.
  shop.Title = "Example \xC3\x9C" "BER store";
  DomainResult roles = QueuedResult("roles.example");
  roles.Status = "OK";
  roles.Note = "3 pages";
  // Only a role address and no business one, which is enough to pass "Has Email".
  roles.RoleEmails = {"info@roles.example"};
  roles.AllEmails = {"info@roles.example"};
  roles.Phones = {"+1 555 0100"};
  DomainResult down = UnreachableResult("down.example", "timeout", 5);
  down.ContactForms = {"https://down.example/contact"};
  // Its status is Queued, yet the "Unreachable" filter takes it too, hence the pair 2 and 3 below.
  DomainResult queued = QueuedResult("later.example");
  // Has no domain, which keeps it out of every result even though its other fields would match
  // "shop".
  DomainResult blank;  // never passes
  blank.Status = "OK";
  blank.TechAll = {"Shopify"};
  const std::vector<DomainResult> table = {shop, roles, down, queued, blank};

  // The wanted values are positions in table, in table order. An empty, unknown or wrongly cased
  // filter acts like "All". The query is trimmed and compared without regard to case, and the row
  // has to pass both filter and query.
  struct Case {
    std::string filter, query;
    std::vector<int> want;
  } cases[] = {
      {"All", "", {0, 1, 2, 3}},
      {"All", "   \t ", {0, 1, 2, 3}},
      {"", "", {0, 1, 2, 3}},
      {"Bogus", "", {0, 1, 2, 3}},
      {"all", "", {0, 1, 2, 3}},
      {"Has Email", "", {1}},
      {"Has Phone", "", {1}},
      {"Has Form", "", {2}},
      {"E-commerce", "", {0}},
      {"Unreachable", "", {2, 3}},
      {"All", "  SHOP ", {0}},
      {"All", "acme example", {0}},  // across the CompanyName/Title border
      {"All", "\xC3\xBC" "ber", {0}},
      {"All", "\xC3\x9C" "BER", {0}},
      {"All", "queued", {3}},  // the placeholder's Note
      {"All", "timeout", {2}},
      {"Unreachable", "shop", {}},
      {"All", "nothing-like-this", {}},
      {"All", "555 0100", {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilterResults(table, c.filter, c.query), c.want) << c.filter << " / " << c.query;
  }
  EXPECT_TRUE(FilterResults({}, "All", "").empty());
}

}  // namespace
}  // namespace enricher
