"""A first look at mivo: the device it runs on and its native launch audit."""
import mivo

print(mivo.__doc__)
print("devices:", mivo.device_count(), "current:", mivo.current_device())

audit = mivo.native_launch_audit()
for stage, counters in audit.items():
    busy = {k: v for k, v in counters.items() if k != "kernels" and v}
    print(f"audit[{stage}]:", busy or "idle")
