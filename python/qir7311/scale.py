"""How large an image of a picture may be drawn, wherever one is drawn."""

# Image pixels per sensor pixel, at most. A drawing at scale 32 (1024 x 768
# and the colour bar) passes through some megabytes; the web server's memory
# bounds were measured at it (bench_serve_load.py), and the command line draws
# no larger on the same board.
MAX_SCALE = 32
