#include "RevCloseCodes.h"

RevCloseAction revCloseAction(int closeCode, bool bHasVocabulary) {
  using Effect = RevCloseAction::Effect;
  switch (closeCode) {
    case 4001:
      return {"Rev says unauthorized: the access token was refused.\n", Effect::kCredentialsRefused,
              ERROR_NO_AUTHENTICATE};
    case 4002:
      if (bHasVocabulary) {
        return {"Bad request: content-type, metadata, or vocabulary maybe broken.\n", Effect::kDropVocabulary,
                ERROR_GENERAL};
      }
      return {"Bad request: content-type, metadata, or vocabulary maybe broken.\n", Effect::kFatal,
              ERROR_INVALID_PARAMS};
    case 4003:
      return {"We probably need to pay Rev more\n", Effect::kFatal, ERROR_INVALID_PARAMS};
    case 4010:
      return {"Remote server shutting down. Let's try again.\n", Effect::kReconnect, ERROR_GENERAL};
    case 4013:
      return {"Remote service asked us to try again later. OK.\n", Effect::kReconnect, ERROR_GENERAL};
    case 4029:
      return {"Remote service says we have too many requests active. Will stop for now. Need to talk to them.\n",
              Effect::kFatal, ERROR_INVALID_PARAMS};
    default:
      return {};
  }
}
