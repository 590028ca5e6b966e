#include "usb/usb_wait.h"

#include "usb/usb_device_win.h"

usb_wait_result usb_wait_for_device(const usb_wait& wait)
{
    usb_wait_result result;
    if (wait.pause_ms)
        sleep_ms(wait.pause_ms);
    while (result.attempts < USB_WAIT_ATTEMPTS) {
        const std::uint16_t product_id = usb_device_probe(wait.serial);
        ++result.attempts;
        const bool accepted =
            wait.accept ? wait.accept(wait.context, product_id) : product_id != 0;
        if (accepted) {
            result.found = true;
            result.product_id = product_id;
            return result;
        }
        // Held by another process: waiting would only race it for the device.
        if (usb_device_busy())
            return result;
        if (wait.missed)
            wait.missed(wait.context);
        sleep_ms(USB_WAIT_PERIOD_MS);
    }
    return result;
}
