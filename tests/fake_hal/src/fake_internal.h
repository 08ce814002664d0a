// Shared between the fake's modules: each resets its own state when the fake is reset.
#ifndef FAKE_INTERNAL_H
#define FAKE_INTERNAL_H

namespace fake {

void reset_core();
void reset_gpio();
void reset_tim();
void reset_can();
// Called from __disable_irq: starts the escape timer if ends_in_spin asked for it.
void on_disable_irq();

}  // namespace fake

#endif  // FAKE_INTERNAL_H
