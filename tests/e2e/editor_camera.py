# The editor camera's projection for the end-to-end scripts, as the program computes it (field
# of view 85 degrees, yaw about +Y applied after pitch about +X): world points to window pixels.
#   editor_camera.py W H "x y z yaw pitch" pixel X Y Z        fails when the point is out of view
#   editor_camera.py W H "x y z yaw pitch" arrow X Y Z ALONG  the point on the translate gizmo's X
#                                                             arrow at X Y Z, ALONG units past its grip
import math, sys


def qmul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return (aw*bx + ax*bw + ay*bz - az*by, aw*by - ax*bz + ay*bw + az*bx,
            aw*bz + ax*by - ay*bx + az*bw, aw*bw - ax*bx - ay*by - az*bz)


def axis_angle(axis, deg):
    s = math.sin(math.radians(deg) / 2)
    return (axis[0]*s, axis[1]*s, axis[2]*s, math.cos(math.radians(deg) / 2))


def cross(a, b): return (a[1]*b[2]-a[2]*b[1], a[2]*b[0]-a[0]*b[2], a[0]*b[1]-a[1]*b[0])
def dot(a, b): return sum(x*y for x, y in zip(a, b))
def sub(a, b): return tuple(x - y for x, y in zip(a, b))


def norm(a):
    length = math.sqrt(dot(a, a))
    return tuple(x / length for x in a)


def rotate(q, v):
    u, w = q[:3], q[3]
    t = tuple(2*c for c in cross(u, v))
    c2 = cross(u, t)
    return tuple(v[i] + t[i]*w + c2[i] for i in range(3))


W, H = int(sys.argv[1]), int(sys.argv[2])
camera = [float(v) for v in sys.argv[3].split()]
command, args = sys.argv[4], [float(a) for a in sys.argv[5:]]
eye = tuple(camera[:3])
f = rotate(qmul(axis_angle((0, 1, 0), camera[3]), axis_angle((1, 0, 0), camera[4])), (0, 0, 1))
s = norm(cross(f, (0, 1, 0)))
u = cross(s, f)
k = 1 / math.tan(math.radians(85) / 2)


def project(p):
    d = sub(p, eye)
    x, y, z = dot(d, s), dot(d, u), -dot(d, f)
    return ((k / (W / H)) * x / -z + 1) / 2 * W, (1 - k * y / -z) / 2 * H


p = tuple(args[:3])
if command == 'pixel':
    if dot(sub(p, eye), f) <= 0.1:
        sys.exit(1)
    px, py = project(p)
    if not (0 <= px < W and 0 <= py < H):
        sys.exit(1)
elif command == 'arrow':
    scale = 0.07 * math.sqrt(dot(sub(p, eye), sub(p, eye)))
    px, py = project((p[0] + 1.2 * scale + args[3], p[1], p[2]))
else:
    sys.exit('unknown command ' + command)
print('%d %d' % (round(px), round(py)))
