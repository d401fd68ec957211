"""The sensor on an MQTT broker: a fleet of sensors feeding home automation and dashboards.

Topics of one sensor, under ``<prefix>/<name>`` (``qir7311/<name>`` by default):

    <prefix>/<name>/availability   "online" (retained); "offline" as the last will, or on a clean stop
    <prefix>/<name>/summary        JSON summary of a picture (see ``summary.summary``)
    <prefix>/<name>/picture        the picture: 768 float32 little-endian, row-major
    <prefix>/<name>/picture/meta   JSON layout of the picture payload (retained)
    homeassistant/<component>/qir7311_<name>/<entity>/config   Home Assistant discovery (retained)

The client is Debian's python3-paho-mqtt 1.6 (Debian 12, Raspberry Pi OS);
``broker.new_client`` is the one place that depends on its version.
"""
