/*
 * Forwards the text and error flag to the platform's message box under one fixed title.
 */
#include "veskar2/show_message.h"

#include "platform/message_box.h"

namespace veskar2 {

void showMessage(std::string_view text, bool error) {
    showMessageBox("Veskar II PC", text, error);
}

} // namespace veskar2
