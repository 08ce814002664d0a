// Shared between the fake's modules: each resets its own state when the fake is reset.
#ifndef FAKE_INTERNAL_H
#define FAKE_INTERNAL_H

namespace fake {

void ResetCore();
void ResetGpio();
void ResetTim();
void ResetCan();
// Called from __disable_irq: starts the escape timer if EndsInSpin asked for it.
void OnDisableIrq();

}  // namespace fake

#endif  // FAKE_INTERNAL_H
