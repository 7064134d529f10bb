#pragma once
// Display names of system ids ("PlayStation 2" for ps2). Presentation only: ids stay as they
// are everywhere else. An id the table does not know is shown tidied, never raw.
// Raises nothing; pure, callable from any thread.
#include <QString>

namespace tavix::ui {

// The display name of a system id; the empty text for an empty id.
QString bonito(const QString& system);

}  // namespace tavix::ui
