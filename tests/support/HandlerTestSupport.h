// What the tests of the handler contract (runtime/Handlers.h) share.
#pragma once
#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace HandlerTestSupport {

// The pattern (for EXPECT_DEATH) of the one text that refuses to free an object from its
// own AHandler, checked by AUnit (the line is that of the unit's check).
inline std::string RefusedFree(const std::string& AUnit, const std::string& AHandler) {
  return "Assertion failure \\(" + AUnit + ", line [0-9]+" +
         "\\): an object cannot be freed from its own " + AHandler +
         ": that handler runs on a thread of the object, which goes on only once the handler "
         "has returned\\.";
}

// The pattern (for EXPECT_DEATH) of the text that refuses to destroy an object of the
// host's class AClass without delete and without its Shutdown() first.
inline std::string RefusedDestroy(const std::string& AUnit, const std::string& AClass) {
  return "Assertion failure \\(" + AUnit + ", line [0-9]+" +
         "\\): an object of class " + AClass +
         " was destroyed without delete while threads of its own may still call it\\. Call "
         "Shutdown\\(\\) first in the destructor of " + AClass + ", or free it with delete\\.";
}

// The events a unit raises: every event member ("TSomethingEvent OnName;" or
// "... FOnName;") declared in the unit's headers AHeaders (paths from the repository's
// root), by their member names, sorted; with AClass, only those declared in the body of
// the class AClass. The units' tables of call kinds are checked against it, so an event
// added to a unit later has no row until its table gets one, and fails. The headers are
// the one place that lists a unit's events: the code has no list of its members to
// check against, and a second list kept by hand would miss a new member as the table
// would.
inline std::vector<std::string> RaisedEvents(std::initializer_list<const char*> AHeaders,
                                             const std::string& AClass = "") {
  // The repository's root, as the build gives it (__FILE__ may be relative to a compiler
  // cache's base folder).
  const std::string root = OSTREVAN_SOURCE_ROOT;
  static const std::regex member(R"(^\s*(?:[\w:]+::)?T\w*Event\s+(F?On\w+)\s*(?:;|=|\{))");
  const std::regex opening("^class " + AClass + "\\b[^;]*$");
  std::set<std::string> events;
  for (const char* header : AHeaders) {
    std::ifstream in(root + "/" + header);
    if (!in) events.insert(std::string("<cannot read ") + root + "/" + header + ">");
    std::string line;
    std::smatch m;
    bool inside = AClass.empty();
    while (std::getline(in, line)) {
      if (!AClass.empty() && std::regex_search(line, opening)) inside = true;
      if (!AClass.empty() && line.rfind("};", 0) == 0) inside = false;
      if (inside && std::regex_search(line, m, member)) events.insert(m[1]);
    }
  }
  return {events.begin(), events.end()};
}

// The events of ARaised that no row of a table names (ARowEvents: the event of each row).
inline std::vector<std::string> EventsWithoutRows(const std::vector<std::string>& ARaised,
                                                  const std::vector<std::string>& ARowEvents) {
  std::vector<std::string> missing;
  for (const std::string& e : ARaised)
    if (std::find(ARowEvents.begin(), ARowEvents.end(), e) == ARowEvents.end())
      missing.push_back(e);
  return missing;
}

// All of AItems, joined by ", ".
inline std::string Joined(const std::vector<std::string>& AItems) {
  std::string s;
  for (const std::string& i : AItems) s += (s.empty() ? "" : ", ") + i;
  return s;
}

}  // namespace HandlerTestSupport
