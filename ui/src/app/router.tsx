import { QueryClientProvider } from '@tanstack/react-query';
import {
  createRootRoute,
  createRoute,
  createRouter,
  lazyRouteComponent,
  redirect,
  type RouterHistory,
} from '@tanstack/react-router';
import { FirstAccountScreen } from '@/features/users/FirstAccountScreen';
import { SignInScreen } from '@/features/users/SignInScreen';
import { UNEXPECTED_ERROR, toCommandError } from '@/lib/bridge';
import { queryClient } from '@/lib/queries';
import { Frame } from './Frame';

// Each screen is its own script, fetched when it is first shown.
const DashboardScreen = lazyRouteComponent(
  () => import('@/features/dashboard/DashboardScreen'),
  'DashboardScreen',
);
const DestinationsScreen = lazyRouteComponent(
  () => import('@/features/destinations/DestinationsScreen'),
  'DestinationsScreen',
);
const EditTaskScreen = lazyRouteComponent(
  () => import('@/features/jobs/TaskEditorScreen'),
  'EditTaskScreen',
);
const NewTaskScreen = lazyRouteComponent(
  () => import('@/features/jobs/TaskEditorScreen'),
  'NewTaskScreen',
);
const TaskListScreen = lazyRouteComponent(
  () => import('@/features/jobs/TaskListScreen'),
  'TaskListScreen',
);
const LogScreen = lazyRouteComponent(() => import('@/features/logs/LogScreen'), 'LogScreen');
const RestoreScreen = lazyRouteComponent(
  () => import('@/features/restore/RestoreScreen'),
  'RestoreScreen',
);
const SettingsScreen = lazyRouteComponent(
  () => import('@/features/settings/SettingsScreen'),
  'SettingsScreen',
);
const AccountsScreen = lazyRouteComponent(
  () => import('@/features/users/AccountsScreen'),
  'AccountsScreen',
);

// The cache is provided here rather than around the router, so that a router made on its own
// (tests) reads through the same cache as the application.
function Root() {
  return (
    <QueryClientProvider client={queryClient}>
      <Frame />
    </QueryClientProvider>
  );
}

const rootRoute = createRootRoute({ component: Root });

const leadsTo = (path: string, to: string) =>
  createRoute({
    getParentRoute: () => rootRoute,
    path,
    beforeLoad: () => {
      throw redirect({ to, replace: true });
    },
  });

// A task number that is not one names no task: the screen then goes back to the list.
const editTaskRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: '/taches/$taskId/modifier',
  params: {
    parse: ({ taskId }) => ({ taskId: /^\d+$/.test(taskId) ? Number(taskId) : null }),
    stringify: ({ taskId }) => ({ taskId: String(taskId) }),
  },
  component: EditTaskScreen,
});

const routeTree = rootRoute.addChildren([
  createRoute({ getParentRoute: () => rootRoute, path: '/', component: DashboardScreen }),
  createRoute({ getParentRoute: () => rootRoute, path: '/taches', component: TaskListScreen }),
  createRoute({
    getParentRoute: () => rootRoute,
    path: '/taches/nouvelle',
    component: NewTaskScreen,
  }),
  editTaskRoute,
  createRoute({
    getParentRoute: () => rootRoute,
    path: '/destinations',
    component: DestinationsScreen,
  }),
  createRoute({ getParentRoute: () => rootRoute, path: '/restauration', component: RestoreScreen }),
  createRoute({ getParentRoute: () => rootRoute, path: '/journal', component: LogScreen }),
  createRoute({
    getParentRoute: () => rootRoute,
    path: '/utilisateurs',
    component: AccountsScreen,
  }),
  createRoute({ getParentRoute: () => rootRoute, path: '/parametres', component: SettingsScreen }),
  createRoute({ getParentRoute: () => rootRoute, path: '/connexion', component: SignInScreen }),
  createRoute({
    getParentRoute: () => rootRoute,
    path: '/bienvenue',
    component: FirstAccountScreen,
  }),
  leadsTo('/home', '/'),
  leadsTo('/usage', '/'),
  leadsTo('/preferences', '/parametres'),
  leadsTo('$', '/'),
]);

function ScreenError({ error }: { error: unknown }) {
  return (
    <div role="alert" className="mx-auto flex max-w-[720px] flex-col gap-2 p-6">
      <h1 className="text-xl font-semibold">{UNEXPECTED_ERROR}</h1>
      <p className="selectable text-muted">{toCommandError(error).message}</p>
    </div>
  );
}

export function createAppRouter(history?: RouterHistory) {
  return createRouter({
    routeTree,
    history,
    defaultPreload: false,
    defaultErrorComponent: ScreenError,
  });
}

export const router = createAppRouter();

declare module '@tanstack/react-router' {
  interface Register {
    router: typeof router;
  }
}
