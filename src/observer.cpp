#include "observer.h"

// Defined here rather than inline so the vtable has one home.
Observer::~Observer() = default;
