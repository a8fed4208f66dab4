/*
 * Renders a DataError as one line of text by visiting its variant and building the wording for
 * whichever alternative it holds. The visitor has one lambda per alternative, so adding an
 * alternative to the variant fails to compile until it gets its wording here.
 */
#include "data/error.h"

#include "text/overloaded.h"

namespace korvanis::data {

std::string DataError::to_string() const {
  return std::visit(
      Overloaded{
          [](const MissingFiles& e) {
            std::string out = "missing data files: ";
            for (std::size_t i = 0; i < e.names.size(); ++i) {
              if (i) out += ", ";
              out += e.names[i];
            }
            return out;
          },
          [](const HttpFailure& e) { return "HTTP error: " + e.message; },
          [](const IoFailure& e) { return "I/O error: " + e.message; },
          [](const Cancelled&) { return std::string("download cancelled"); },
          [](const InvalidDataDir& e) {
            // The reason is worded as a predicate, so it can follow either the path or "and": path
            // /d, target /e and reason "is missing" read "data directory /d is a symbolic link to
            // /e and is missing".
            if (e.link_target) {
              return "data directory " + e.path.string() + " is a symbolic link to " +
                     e.link_target->string() + " and " + e.reason;
            }
            return "data directory " + e.path.string() + " " + e.reason;
          },
          [](const InvalidEnvironment& e) { return e.variable + " " + e.reason; },
      },
      value_);
}

}  // namespace korvanis::data
