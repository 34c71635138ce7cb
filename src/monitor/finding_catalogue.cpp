/*
 * Turns the two catalogue tables into one Markdown page and gives the word for a finding's nature.
 * The page grows from top to bottom in a single string: fixed prose first, then one table row for
 * each catalogue entry, in catalogue order. Nothing from a running analysis goes in, so the text
 * changes only with the tables, the words for their values or the prose here, and the saved page
 * must then be written again.
 */
#include "monitor/finding_catalogue.h"

namespace tessara::analysis {

// Whatever is not State reads as "incident", so a third nature would need a branch of its own.
std::string_view to_string(FindingNature nature) {
  return nature == FindingNature::State ? "state" : "incident";
}

std::string catalogue_markdown() {
  std::string out;
  // Appends the parts with nothing between them, then ends the line. An empty list therefore gives
  // a blank line, which keeps a paragraph or table apart from what stands before it.
  auto line = [&out](std::initializer_list<std::string_view> parts) {
    for (const std::string_view part : parts) {
      out += part;
    }
    out += '\n';
  };
  line({"# Findings and events"});
  line({});
  line(
      {"<!-- Written from src/monitor/finding_catalogue.h; test_finding_catalogue fails when "
       "this page and the catalogue differ. To rewrite it: "
       "TESSARA_WRITE_DOCS=1 build/tests/monitor/test_finding_catalogue -->"});
  line({});
  line(
      {"The analysis reports what it notices as *findings*. Each has a severity (error, "
       "warning or info) and is either a **state**, which holds while its condition lasts and "
       "clears as soon as a check no longer sees it, or an **incident**, something that "
       "happened at an instant, which clears once it has not happened again for the hold time "
       "(10 s by default). The identifier is the name used in the probe's JSON and in metric "
       "labels."});
  line({});
  line(
      {"The findings table is bounded. When it is full, a new finding takes the place of the "
       "least severe one kept; among equals a cleared one goes before an active one, then the "
       "one seen longest ago. A new finding less severe than every one kept is itself dropped, "
       "so an error is never let go to keep a warning or an info. Only an incident takes the "
       "place of an active finding of its own severity; a state would be raised again at every "
       "check and push out another each time. "
       "What goes is counted by severity: "
       "`findings_dropped` and `findings_dropped_by_severity` in the probe's summary, "
       "`tessara_findings_dropped_total{severity=...}` in its metrics."});
  line({});
  line({"## Findings"});
  line({});
  line({"| Title | Identifier | Severity | Kind | Description |"});
  // Needs as many cells as the header row, here five, or Markdown does not take these lines for a
  // table.
  line({"|---|---|---|---|---|"});
  for (const FindingInfo& f : FINDING_CATALOGUE) {
    // The texts go in unescaped, in the order of the header's five columns.
    line({"| ", f.title, " | `", f.identifier, "` | ", to_string(f.severity), " | ",
          to_string(f.nature), " | ", f.description, " |"});
  }
  line({});
  line({"## Events"});
  line({});
  line(
      {"The events timeline records what changed, in order. A raised finding takes the "
       "severity of the finding."});
  line({});
  // Four columns, as an event has no nature to show.
  line({"| Title | Identifier | Severity | Description |"});
  line({"|---|---|---|---|"});
  for (const EventInfo& e : EVENT_CATALOGUE) {
    line({"| ", e.title, " | `", e.identifier, "` | ", to_string(e.severity), " | ", e.description,
          " |"});
  }
  return out;
}

}  // namespace tessara::analysis
