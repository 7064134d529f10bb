#pragma once
// The launcher's one stylesheet, generated from the design tokens. This is the styling
// contract of the interface: screens give widgets the object names and dynamic properties
// (`tom`, `navFoco`, `personalizado`, `destrutivo`) styled here and write no style of their own.
// A screen that changes one of those properties on a shown widget re-polishes it.
// GUI thread only (writes the combo arrow and check mark files); never raises.
#include <QString>

#include <span>

namespace tavix::ui::qss {

// Builds the stylesheet and writes its two icon files. Stateless; may be called again.
QString gerar();

// A horizontal gradient from the left edge to the right with evenly spread stops written with
// two decimals: "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0.00 #.., ...)".
QString gradiente(std::span<const char* const> cores);

}  // namespace tavix::ui::qss
