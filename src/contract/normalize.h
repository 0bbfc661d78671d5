// Normalisation of the loosely spelled fields of an action.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "contract/records.h"

namespace qel::contract {

// Without leading and trailing white space, ASCII letters in lower case: how the names of
// buttons, modifiers and keys are matched.
std::string trimLower(std::string_view s);

// "right" or "middle" (trimmed, any case); everything else is "left".
std::string NormalizeButton(std::string_view button);

// Each name through the alias table (cmd, shift, ctrl, alt), in order; unknown names dropped,
// duplicates kept.
std::vector<std::string> NormalizeModifiers(const std::vector<std::string>& names);

// Exactly "foreground" is foreground; anything else, the empty text included, is background.
DeliveryMode NormalizeDelivery(std::string_view delivery);

std::vector<std::string> DeliveryModeNames(std::initializer_list<std::string_view> modes);

}  // namespace qel::contract
