#include "ai/ai_error.h"

namespace kelvaron::ai {

std::string AiError::to_string() const {
  switch (kind) {
    case Kind::Connect:
      return "connexion backend IA: " + detail;
    case Kind::Setup:
      return "setup de session IA: " + detail;
    case Kind::Config:
      return "configuration IA: " + detail;
    case Kind::Transport:
      return "transport IA: " + detail;
    case Kind::InvalidToolName:
      return "nom de tool invalide: " + detail;
  }
  std::unreachable();
}

}  // namespace kelvaron::ai
