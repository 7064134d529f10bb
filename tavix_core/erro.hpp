#pragma once
// Base of every failure the core raises. The message is a complete Brazilian Portuguese
// sentence, ready to show as it stands; what() returns it as UTF-8.
#include <stdexcept>
#include <string>

namespace tavix {

class Erro : public std::runtime_error {
public:
    explicit Erro(const std::string& mensagem) : std::runtime_error(mensagem) {}
};

}  // namespace tavix
