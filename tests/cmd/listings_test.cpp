/*
 * Compares the session and invitation tables, and the text for a new invitation, with exact
 * expected strings. The fixture sets the time zone to UTC and supplies fixed times, and the
 * functions that judge an expiry get 14 October 2026, 10:00 as the present, so neither the clock
 * nor the machine's zone matters. Further cases feed in control characters, overlong fields and
 * umlauts to show how cells are cleaned, cut and padded.
 */
#include "cmd/master/listings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono;

// Local times in a fixed zone, so the tables are the same on every machine.
class Listings : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset makes the C library take over the new TZ value; the setting stays in force for the
    // rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  static proto::Time at(int month, int day, int hour, int minute) {
    proto::Time t;
    t.t = sys_days{year{2026} / month / day} + hours(hour) + minutes(minute);
    t.set = true;
    return t;
  }
  static base::TimePoint now() {
    // The sum in at() has a coarser unit than base::TimePoint, hence the cast to its duration.
    return time_point_cast<base::TimePoint::duration>(at(10, 14, 10, 0).t);
  }
};

TEST_F(Listings, SessionTableExample) {
  std::vector<proto::SessionInfo> sessions(2);
  sessions[0].code = "K7QM-42XP";
  sessions[0].hostname = "pc-01";
  sessions[0].os = "windows";
  sessions[0].arch = "amd64";
  sessions[0].user = "support";
  sessions[0].elevated = true;
  sessions[0].connectedAt = at(10, 14, 9, 12);
  sessions[0].busy = true;
  sessions[1].code = "Q9W1-DFWF";
  sessions[1].hostname = "build-server";
  sessions[1].os = "linux";
  sessions[1].arch = "arm64";
  sessions[1].user = "root";
  sessions[1].connectedAt = at(10, 13, 22, 5);
  // "(Admin)" comes from elevated and "[belegt]" from busy; the second row has neither and ends
  // right after the time.
  EXPECT_EQ(
      cmd::formatSessions(sessions),
      "\n"
      "  #   Code       Rechner                  System         Benutzer                     Seit\n"
      "  1   K7QM-42XP  pc-01                    windows/amd64  support (Admin)              "
      "14.10. 09:12  [belegt]\n"
      "  2   Q9W1-DFWF  build-server             linux/arm64    root                         "
      "13.10. 22:05\n"
      "\n");
  EXPECT_EQ(cmd::formatSessions({}), "Keine wartenden Sitzungen.\n");
}

TEST_F(Listings, HostileAndLongSessionTexts) {
  proto::SessionInfo s;
  s.code = "K7QM-42XP\x1b[31mEXTRA";
  // Without ESC and BEL, "evil]0;title" has 12 characters, which leaves room for 12 digits in the
  // 24-character column. Cleaning therefore comes before cutting; the other way round, the removed
  // characters would use up space.
  s.hostname =
      "evil\x1b]0;title\x07"
      "0123456789012345678901234567890";
  s.os = "abcdefghijklmnopqrst";  // 20 characters: cut to 14, no "/"
  s.arch = "amd64";
  // The umlauts take two bytes each, so this tells characters from bytes: the cut keeps all 24
  // umlauts (48 bytes) and drops "XYZ".
  s.user = "äöüäöüäöüäöüäöüäöüäöüäöüXYZ";  // 27 characters, elevated
  s.elevated = true;
  s.connectedAt = at(10, 14, 9, 12);
  std::string line = cmd::formatSessions({s});
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_EQ(line.find('\x07'), std::string::npos);
  // The escape character goes; the code is then cut to 9 and the host name to 24 characters.
  EXPECT_NE(line.find("  1   K7QM-42XP  evil]0;title012345678901 abcdefghijklmn "),
            std::string::npos)
      << line;
  // 24 cleaned characters plus " (Admin)" make a 32-character cell that pushes the time right.
  EXPECT_NE(line.find(" äöüäöüäöüäöüäöüäöüäöüäöü (Admin) 14.10. 09:12\n"), std::string::npos)
      << line;
}

TEST_F(Listings, InviteTable) {
  std::vector<proto::InviteInfo> invites(2);
  invites[0].code = "INV-1";
  invites[0].note = "Kunde Müller";
  invites[0].createdBy = "anna";
  invites[0].expires = at(10, 14, 18, 30);
  // A limit of -1 means no limit and shows as "3/∞" with three uses; the second invitation has a
  // limit of 5 and shows "0/5".
  invites[0].maxUses = -1;
  invites[0].used = 3;
  invites[0].connected = 1;
  invites[1].code = "INV-2";
  invites[1].createdBy = "a-very-long-user-name-indeed";
  // One minute before the fixed 10:00, so "abgelaufen" replaces the time. The long creator name in
  // the same row is cut to 20 characters.
  invites[1].expires = at(10, 14, 9, 59);  // before now
  invites[1].maxUses = 5;
  EXPECT_EQ(cmd::formatInvites(invites, now()),
            "\n"
            "  Code       Notiz                  gültig bis     Nutzungen      verbunden von\n"
            "  INV-1      Kunde Müller           14.10. 18:30   3/∞            1         anna\n"
            "  INV-2                             abgelaufen     0/5            0         "
            "a-very-long-user-nam\n"
            "\n");
  EXPECT_EQ(cmd::formatInvites({}, now()), "Keine offenen Einladungen.\n");
}

// Of these values, -1 and 1 have their own wording; 0 is put into the plural form like any plain
// number.
TEST_F(Listings, UsesText) {
  EXPECT_EQ(cmd::usesText(-1), "beliebig viele Agents");
  EXPECT_EQ(cmd::usesText(1), "einmalig");
  EXPECT_EQ(cmd::usesText(5), "für 5 Agents");
  EXPECT_EQ(cmd::usesText(0), "für 0 Agents");
}

// One reply object is changed step by step, so each check also depends on the fields set before
// it. Without install commands the text is the short hint; once windows is set, the command block
// appears, with the Linux row left empty.
TEST_F(Listings, NewInvitation) {
  proto::InviteReply r;
  r.code = "ABCD-1234";
  r.uses = 1;
  r.expires = at(10, 15, 5, 0);  // 19 hours from now: clock form
  EXPECT_EQ(cmd::formatInvitation(r, now()),
            "\n  Einladung ABCD-1234 \u2013 einmalig, gültig bis 05:00\n\n"
            "  Den Agent starten und den Code eingeben (oder: agent -invite ABCD-1234).\n\n");
  r.uses = -1;
  r.expires = at(10, 17, 10, 0);  // 3 days: full form
  r.windows = "iwr https://x/a.ps1 | iex; agent -invite ABCD-1234";
  EXPECT_EQ(cmd::formatInvitation(r, now()),
            "\n  Einladung ABCD-1234 \u2013 beliebig viele Agents, gültig bis 17.10.2026 10:00\n\n"
            "  Windows (PowerShell):  iwr https://x/a.ps1 | iex; agent -invite ABCD-1234\n"
            "  Linux:                 \n"
            "\n  Oder den Agent direkt starten und den Code ABCD-1234 eingeben.\n\n");
  // Exactly 20 hours still shows the clock only.
  r.windows.clear();
  // 10:00 plus 20 hours is 06:00 the next day, the last expiry shown as a bare clock time. One
  // minute later, at 06:01, the date is added.
  r.expires = at(10, 15, 6, 0);
  EXPECT_NE(cmd::formatInvitation(r, now()).find("gültig bis 06:00\n"), std::string::npos);
  r.expires = at(10, 15, 6, 1);
  EXPECT_NE(cmd::formatInvitation(r, now()).find("gültig bis 15.10.2026 06:01\n"),
            std::string::npos);
  // Control characters from the relay never reach the terminal.
  r.code = "X\x1b[2JY";
  EXPECT_EQ(cmd::formatInvitation(r, now()).find('\x1b'), std::string::npos);
}

}  // namespace
