// The words the generator draws from: group names, people, hosts and the
// text of subjects and bodies. Latin-1 letters in some names, as in the
// stores this release was used with.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/storegen/calendar.h"
#include "tools/storegen/rng.h"

namespace storegen {

inline constexpr auto GROUP_POOL = std::to_array<const char*>({
    "comp.os.msdos.programmer", "comp.lang.c", "comp.lang.c++", "alt.folklore.computers",
    "rec.arts.sf.written", "sci.physics", "news.answers", "comp.sys.ibm.pc.hardware.misc",
    "misc.test", "junk", "comp.os.linux.misc", "de.comp.lang.c", "rec.humor.funny",
    "sci.crypt", "comp.unix.shell", "comp.compression", "alt.test", "soc.culture.nordic",
    "comp.sys.ibm.pc.games.action", "rec.games.chess", "news.software.readers",
    "comp.os.ms-windows.misc", "alt.binaries.pictures.misc", "comp.protocols.tcp-ip",
    "sci.math", "rec.music.classical", "comp.std.c", "talk.origins", "misc.forsale",
    "comp.lang.pascal", "fr.comp.os.msdos", "uk.telecom", "comp.dcom.modems",
    "rec.autos.tech", "comp.sources.misc", "alt.comp.shareware", "comp.lang.asm.x86",
    "comp.os.msdos.apps", "rec.arts.movies", "sci.electronics", "comp.archives",
    "news.admin.misc", "alt.usenet.offline-reader", "comp.mail.misc", "rec.radio.amateur.misc",
    "comp.text.tex", "sci.space.news", "comp.os.os2.misc"});

inline constexpr auto TOP_WORDS = std::to_array<const char*>({"comp", "rec", "sci", "alt", "misc", "news",
                                               "soc", "talk", "de", "fr", "uk", "biz",
                                               "gnu", "bit", "k12", "humanities"});
inline constexpr auto MID_WORDS = std::to_array<const char*>({
    "lang", "os", "sys", "arts", "games", "sport", "music", "culture", "comp", "binaries",
    "software", "admin", "sources", "protocols", "hobbies", "politics", "answers", "test",
    "misc", "announce", "questions", "discussion", "tech", "forsale"});

inline constexpr auto FIRST_NAMES = std::to_array<const char*>({
    "John", "Mary", "Peter", "Anna", "Michael", "Susan", "David", "Karen", "Thomas", "Linda",
    "J\xfcrgen", "Fran\xe7ois", "Bj\xf6rn", "Ingrid", "Kenji", "Olga", "Robert", "Nancy",
    "Hans", "Marie", "Paul", "Helen", "Erik", "Sara"});
inline constexpr auto LAST_NAMES = std::to_array<const char*>({
    "Smith", "Johnson", "M\xfcller", "Schmidt", "Dubois", "Andersson", "Tanaka", "Brown",
    "Wilson", "Taylor", "Nielsen", "Rossi", "Kowalski", "Novak", "O'Brien", "van der Berg",
    "Garcia", "Miller", "Davis", "Lee", "Walker", "Young", "Allen", "King"});
inline constexpr auto HOSTS = std::to_array<const char*>({
    "news.site.org", "cs.foo.edu", "host.example.com", "world.std.example",
    "uunet.example.net", "informatik.uni-x.example.de", "mail.bigcorp.example.com",
    "ee.univ.example.edu", "dialup.isp.example.net", "news.demon.example.co.uk",
    "bbs.fidonet.example.org", "ccnet.example.fr", "vax1.campus.example.edu",
    "netcom.example.com", "sun1.lab.example.se", "pipex.example.net", "compuserve.example.com",
    "ix.netcom.example.com", "news.isp.example.jp", "gateway.example.nl"});
inline constexpr auto ORGS = std::to_array<const char*>({
    "University of Example, Dept. of Computer Science", "BigCorp Inc.",
    "Example Internet Services", "The World Public Access UNIX",
    "Home of the Offline Reader", "Institut f\xfcr Informatik",
    "Netcom On-line Communication Services", "Demon Internet",
    "Private site", "FidoNet gateway", "Lab for Applied Physics", "ISP dial-up users"});
inline constexpr auto NEWSREADERS = std::to_array<const char*>({
    "TIN [version 1.2 PL2]", "trn 4.0-test37 (April 1, 1995)", "Forte Free Agent 1.0.82",
    "slrn (0.9.4.3 UNIX)", "NN version 6.5.0 #3 (NOV)", "Microsoft Internet News 4.70.1155",
    "Gnus v5.3/Emacs 19.34", "WinVN 0.99.7", "rn 4.3", "Offline reader 2.1 (DOS)"});
inline constexpr auto WORDS = std::to_array<std::string_view>({
    "the", "a", "of", "to", "and", "in", "is", "it", "that", "for", "you", "with", "on",
    "this", "be", "are", "not", "have", "but", "as", "or", "can", "if", "your", "from",
    "was", "an", "at", "by", "my", "they", "there", "one", "all", "will", "would", "what",
    "about", "when", "which", "program", "file", "memory", "interrupt", "driver", "disk",
    "modem", "compiler", "source", "version", "problem", "question", "answer", "system",
    "DOS", "Windows", "UNIX", "network", "news", "article", "reader", "posting", "server",
    "message", "thanks", "anyone", "know", "how", "why", "really", "think", "because",
    "work", "works", "running", "buffer", "pointer", "array", "function", "bug", "patch",
    "release", "upgrade", "config", "batch", "TSR", "EMS", "XMS", "BIOS", "video", "mode",
    "screen", "keyboard", "printer", "port"});
inline constexpr auto SUBJECT_OPENERS = std::to_array<const char*>({
    "Help with", "Question about", "Problem with", "Looking for", "FAQ:", "ANNOUNCE:",
    "Need info on", "Trouble with", "Comparison of", "Review:", "WANTED:", "Bug in",
    "How to use", "Summary:", "Opinions on", "Why does"});

// count words, one blank between them.
void appendWords(Rng& rng, std::string& out, uint32_t count);
// A From line's value in one of the usual forms.
void makeAuthor(Rng& rng, std::string& out);
void makeSubject(Rng& rng, std::string& out);
// A Message-ID key (without brackets) in one of the forms posting software
// used; serial keeps keys made on the same day apart.
void makeMessageId(Rng& rng, std::string& id, uint64_t serial, const Civil& when);

}  // namespace storegen
