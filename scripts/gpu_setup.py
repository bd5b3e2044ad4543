"""Switches Cycles to the first GPU backend that has a device on this PC."""
import bpy

BACKENDS = ("OPTIX", "CUDA", "HIP", "METAL", "ONEAPI")


def _refresh(prefs):
    if hasattr(prefs, "refresh_devices"):
        prefs.refresh_devices()
    else:
        prefs.get_devices()


def enable_gpu(scene):
    """The backend now in use, "CPU" when no GPU is usable, "n/a" for other engines."""
    try:
        if scene.render.engine != "CYCLES":
            return "n/a"
        prefs = bpy.context.preferences.addons["cycles"].preferences
        for backend in BACKENDS:
            try:
                prefs.compute_device_type = backend
            except (TypeError, ValueError):
                continue  # this build does not know the backend
            _refresh(prefs)
            if any(device.type == backend for device in prefs.devices):
                for device in prefs.devices:
                    device.use = device.type == backend
                scene.cycles.device = "GPU"
                return backend
        return "CPU"
    except Exception as error:  # GPU trouble must never stop a render
        print("GPU setup failed:", error, flush=True)
        return "CPU"
