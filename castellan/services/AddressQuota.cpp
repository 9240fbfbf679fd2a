#include "AddressQuota.h"

AddressQuota::Verdict AddressQuota::TryTake(uint32_t address) {
  if (_nTotal != 0 && _nHeld >= _nTotal) return Verdict::kTotalFull;
  auto it = _held.find(address);
  const unsigned mine = it == _held.end() ? 0 : it->second;
  if (_nPerAddress != 0 && mine >= _nPerAddress) return Verdict::kAddressFull;
  if (it == _held.end()) {
    _held.emplace(address, 1);
  } else {
    ++it->second;
  }
  ++_nHeld;
  return Verdict::kTaken;
}

void AddressQuota::Give(uint32_t address) {
  auto it = _held.find(address);
  if (it == _held.end()) return;
  --_nHeld;
  // An address that holds nothing costs no memory.
  if (--it->second == 0) _held.erase(it);
}

unsigned AddressQuota::HeldBy(uint32_t address) const {
  auto it = _held.find(address);
  return it == _held.end() ? 0 : it->second;
}
